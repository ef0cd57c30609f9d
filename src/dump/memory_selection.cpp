// The MiniPlus selection rules on a memory map of plain linked records.
#include "dump/memory_selection.h"

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Decides which parts of a process's memory go into a dump, using two address-ordered linked
// lists: allocations and regions. Regions are appended first; then the largest group of
// equal-sized allocations is marked excluded and cut into pieces; then stacks and the pieces they
// point to are marked retained. The two enumerations at the end only read those marks through a
// cursor the caller keeps. Splitting has to wait until every region is appended, because pieces
// update neither the tail, the trails nor the count. The map's destructor frees both lists.
void FreeList(MemoryRange* range) {
    while (range != nullptr) {
        MemoryRange* next = range->Next;
        delete range;
        range = next;
    }
}

// Gives null instead of throwing when memory runs out. The record starts unlinked and unmarked,
// with SourceBase equal to Base; SplitIntoPieces overrides SourceBase for pieces.
MemoryRange* NewRange(DWORD type, DWORD protection, ULONG64 base, ULONG64 size) {
    MemoryRange* range = new (std::nothrow) MemoryRange;
    if (range == nullptr) return nullptr;
    range->MemoryType = type;
    range->Protection = protection;
    range->Base = base;
    range->SourceBase = base;
    range->Size = size;
    return range;
}

// The record `distance` places behind the newest one gets its link to it.
void LinkBack(ProcessMemoryMap& map, MemoryRange*& trail, ULONG distance, MemoryRange* MemoryRange::*link,
              MemoryRange* added) {
    // The new record is already counted here. With distance 32 nothing happens up to the 32nd
    // region; the 33rd is linked from the 1st, the 34th from the 2nd. The trail moves one record
    // per append, so no search is needed.
    if (map.RegionCount <= distance) return;
    trail = trail == nullptr ? map.RegionList : trail->Next;
    trail->*link = added;
}

void AppendRegion(ProcessMemoryMap& map, MemoryRange* added) {
    if (map.RegionTail == nullptr) {
        map.RegionList = added;
    } else {
        map.RegionTail->Next = added;
    }
    map.RegionTail = added;
    // Must come before the LinkBack calls, which compare the count including this record with
    // their distance.
    ++map.RegionCount;
    LinkBack(map, map.Trail32, 32, &MemoryRange::Link32, added);
    LinkBack(map, map.Trail1024, 1024, &MemoryRange::Link1024, added);
    LinkBack(map, map.Trail32768, 32768, &MemoryRange::Link32768, added);
}

// Cuts a record into a first 4 MiB and pieces after it; the last piece takes
// what remains. False when a piece could not be allocated (what was cut
// stays consistent: the last record holds the rest).
bool SplitIntoPieces(MemoryRange* record) {
    MemoryRange* current = record;
    // A 10 MiB record becomes 4, 4 and 2 MiB. One of exactly 4 MiB stays whole.
    while (current->Size > kPieceSize) {
        // The piece first takes the entire rest and is itself cut in the next round, so the chain
        // covers the same bytes after every step.
        MemoryRange* piece = NewRange(record->MemoryType, record->Protection, current->Base + kPieceSize,
                                      current->Size - kPieceSize);
        if (piece == nullptr) return false;
        piece->SourceBase = record->SourceBase;
        piece->Excluded = current->Excluded;
        piece->Retained = current->Retained;
        current->Size = kPieceSize;
        // Only Next changes. The skip links of the original record still lead to the same later
        // regions, now jumping over the pieces as well.
        piece->Next = current->Next;
        current->Next = piece;
        current = piece;
    }
    return true;
}

// Inclusive, so the size must not be zero or the result would lie before Base. AddQueriedRegion
// drops empty regions for this reason too.
ULONG64 LastByte(const MemoryRange& range) {
    return range.Base + range.Size - 1;
}

}  // namespace

ProcessMemoryMap::~ProcessMemoryMap() {
    FreeList(AllocationList);
    FreeList(RegionList);
}

bool AddQueriedRegion(ProcessMemoryMap& map, const MEMORY_BASIC_INFORMATION& info, bool runtime, bool clone) {
    if (info.RegionSize == 0) return true;
    const ULONG64 base = reinterpret_cast<ULONG64>(info.BaseAddress);
    const ULONG64 allocationBase = reinterpret_cast<ULONG64>(info.AllocationBase);
    const ULONG64 end = base + info.RegionSize;

    if (map.AllocationList != nullptr && allocationBase == map.CurrentAllocation) {
        // A further region of the current allocation; an allocation that got
        // no record (no allocation protection) does not stretch the one before.
        if (map.AllocationTail != nullptr && map.AllocationTail->Base == allocationBase)
            map.AllocationTail->Size = end - allocationBase;
    } else {
        // Remembers the allocation even if it gets no record below, so its further regions take
        // the branch above. While the list is still empty that branch is closed anyway.
        if (map.AllocationList != nullptr) map.CurrentAllocation = allocationBase;
        if (info.AllocationProtect != 0) {
            // Measured from the allocation's base, not the region's, so the size covers everything
            // from the start of the allocation to the end of this region.
            MemoryRange* allocation = NewRange(0, info.AllocationProtect, allocationBase, end - allocationBase);
            if (allocation == nullptr) return false;
            if (map.AllocationTail == nullptr) {
                map.AllocationList = allocation;
            } else {
                map.AllocationTail->Next = allocation;
            }
            map.AllocationTail = allocation;
            map.CurrentAllocation = allocationBase;
            ++map.AllocationCount;
        }
    }

    // Compared for equality, not as a bit test: PAGE_READWRITE combined with PAGE_GUARD does not
    // count as writable and is recorded only when runtime is set.
    const bool writable = info.Protect == PAGE_READWRITE || info.Protect == PAGE_EXECUTE_READWRITE;
    const bool copyOnWrite = clone && info.Protect == PAGE_WRITECOPY;
    if (info.State == MEM_COMMIT && (writable || runtime || copyOnWrite)) {
        MemoryRange* region = NewRange(info.Type, info.Protect, base, info.RegionSize);
        if (region == nullptr) return false;
        AppendRegion(map, region);
    }
    return true;
}

// Relies on address order and on ranges that do not overlap. The search only goes forward, so
// start must not lie beyond the first record wanted.
MemoryRange* FindOverlap(MemoryRange* start, ULONG64 first, ULONG64 last) {
    MemoryRange* range = start;
    while (range != nullptr) {
        if (last < range->Base) return nullptr;
        MemoryRange* jump = nullptr;
        // Longest jump first. A link that begins below first can be taken without missing
        // anything, since whatever lies before it ends before first as well. A link that begins
        // exactly at first is the answer.
        for (MemoryRange* link : {range->Link32768, range->Link1024, range->Link32}) {
            if (link == nullptr) continue;
            if (link->Base < first) {
                jump = link;
                break;
            }
            if (link->Base == first) return link;
        }
        if (jump != nullptr) {
            range = jump;
            continue;
        }
        // The check at the top of the loop has already shown that this record begins at or before
        // last, so reaching first is enough for an overlap.
        if (LastByte(*range) >= first) return range;
        range = range->Next;
    }
    return nullptr;
}

MemoryRange* FindRegion(MemoryRange* start, ULONG64 address) {
    return FindOverlap(start, address, address);
}

ULONG64 ChooseLeftOutSize(const ProcessMemoryMap& map) {
    std::vector<std::pair<ULONG64, ULONG64>> groups;  // size, count; in order of first appearance
    std::unordered_map<ULONG64, size_t> index;
    for (const MemoryRange* allocation = map.AllocationList; allocation != nullptr; allocation = allocation->Next) {
        // The map only finds a group's place in the vector; the vector keeps the order of
        // appearance, which a hash map would not, and so settles ties predictably.
        auto [it, added] = index.try_emplace(allocation->Size, groups.size());
        if (added) groups.emplace_back(allocation->Size, 0);
        ++groups[it->second].second;
    }
    ULONG64 chosen = 0, greatest = 0;
    for (const auto& [size, count] : groups) {
        const ULONG64 area = size * count;
        // Strictly greater, so the earlier of two equal groups wins. 600 allocations of 1 MiB (600
        // MiB) beat a single one of 550 MiB, and the result is then 1 MiB.
        if (area > greatest) {
            greatest = area;
            chosen = size;
        }
    }
    return greatest >= kLeftOutAreaThreshold ? chosen : 0;
}

void LeaveOutAllocations(ProcessMemoryMap& map, ULONG64 size) {
    if (size == 0) return;
    MemoryRange* searchStart = map.RegionList;
    for (const MemoryRange* allocation = map.AllocationList; allocation != nullptr; allocation = allocation->Next) {
        if (allocation->Size != size) continue;
        const ULONG64 start = allocation->Base;
        // Inclusive end. The loops below can compare with Base < last because regions begin on
        // page boundaries, never on an allocation's final byte.
        const ULONG64 last = allocation->Base + allocation->Size - 1;
        MemoryRange* first = FindOverlap(searchStart, start, last);
        // An allocation without any recorded region, for example one that is only reserved, has
        // nothing to mark.
        if (first == nullptr) continue;
        first->Excluded = TRUE;
        MemoryRange* lastMarked = first;
        for (MemoryRange* range = first->Next; range != nullptr && range->Base < last; range = range->Next) {
            range->Excluded = TRUE;
            lastMarked = range;
        }
        for (MemoryRange* range = first; range != nullptr && range->Base < last;) {
            // Taken before the split, which puts new pieces right behind range. Marking is
            // finished by now, so the pieces inherit Excluded.
            MemoryRange* after = range->Next;
            if (!SplitIntoPieces(range)) return;
            range = after;
        }
        // Allocations come in address order, so the next search can begin here. This record was
        // not made by a split and still has its skip links.
        searchStart = lastMarked;
    }
}

void RetainStackRegions(ProcessMemoryMap& map, ULONG64 low, ULONG64 high) {
    if (high <= low) return;
    // high is exclusive here, while FindOverlap wants the last byte included.
    MemoryRange* first = FindOverlap(map.RegionList, low, high - 1);
    if (first == nullptr) return;
    first->Retained = TRUE;
    for (MemoryRange* range = first->Next; range != nullptr && range->Base < high; range = range->Next)
        range->Retained = TRUE;
}

void RetainReferencedRanges(ProcessMemoryMap& map, ULONG64 low, ULONG64 high, const BYTE* bytes, size_t count) {
    if (bytes == nullptr) return;
    // Steps through whole 8-byte slots only: with 20 bytes, the values at offsets 0 and 8 are
    // looked at and the last 4 bytes are ignored.
    for (size_t at = 0; at + sizeof(ULONG64) <= count; at += sizeof(ULONG64)) {
        ULONG64 value;
        memcpy(&value, bytes + at, sizeof(value));
        if (value < kSmallestPointer) continue;
        if (low <= value && value <= high) continue;  // a value into the stack itself
        // After a split this keeps just the piece that is hit: a pointer 5 MiB into an excluded 10
        // MiB region retains the piece from 4 to 8 MiB, and the other two stay out.
        if (MemoryRange* range = FindRegion(map.RegionList, value)) range->Retained = TRUE;
    }
}

ULONG64 AddedBytes(const ProcessMemoryMap& map) {
    ULONG64 total = 0;
    for (const MemoryRange* range = map.RegionList; range != nullptr; range = range->Next) {
        if (IsAdded(*range)) total += range->Size;
    }
    return total;
}

MemoryAnswer NextMemoryRange(const ProcessMemoryMap& map, MemoryRange*& cursor, ULONG64& base, ULONG64& size) {
    MemoryRange* candidate;
    if (cursor == nullptr) {
        cursor = map.RegionList;
        // Summed only while the cursor is null, before any range is handed out. Above the limit,
        // base carries the total and size the signal instead of a range.
        const ULONG64 total = AddedBytes(map);
        if (total > kMemoryListLimit) {
            base = total;
            size = kMemoryLimitSignal;
            return MemoryAnswer::LimitPassed;
        }
        candidate = cursor;
    } else {
        candidate = cursor->Next;
    }
    while (candidate != nullptr && !IsAdded(*candidate)) {
        cursor = candidate;
        candidate = candidate->Next;
    }
    // At the end the cursor stays on the last record, so that a further call
    // finds nothing instead of starting over.
    if (candidate == nullptr) return MemoryAnswer::Done;
    cursor = candidate;
    base = candidate->Base;
    size = candidate->Size;
    return MemoryAnswer::Range;
}

bool TrimProposedRegion(const ProcessMemoryMap& map, MemoryRange*& cursor, ULONG64 proposedBase, ULONG64& size) {
    MemoryRange* head = map.RegionList;
    // A proposal at the first record's base means the walk begins again, so the cursor goes back
    // to the head. Otherwise it only moves forward, which needs proposals in rising order.
    if (cursor == nullptr || (head != nullptr && head->Base == proposedBase)) cursor = head;
    while (cursor != nullptr && LastByte(*cursor) < proposedBase) cursor = cursor->Next;
    if (cursor == nullptr) return false;
    // The bases must be equal: a proposal that begins inside a record, or in a gap before the next
    // one, gets size 0.
    size = (cursor->Base == proposedBase && IsAdded(*cursor)) ? cursor->Size : 0;
    return true;
}

bool IsDotNetRuntimePath(const wchar_t* path) {
    if (path == nullptr) return false;
    constexpr size_t kChars = 1024;
    wchar_t lower[kChars] = {};
    const size_t length = wcsnlen(path, kChars);
    const wchar_t* source = path;
    if (length >= kChars) {
        // A path too long for the buffer is judged by its file name.
        const wchar_t* name = wcsrchr(path, L'\\');
        // The name keeps its leading backslash, which the comparison below needs.
        if (name == nullptr || wcsnlen(name, kChars) >= kChars) return false;
        source = name;
    }
    for (size_t i = 0; i + 1 < kChars && source[i] != L'\0'; ++i)
        lower[i] = static_cast<wchar_t>(towlower(source[i]));
    // The backslash makes the file name match from its start, so "\myclr.dll" is not taken for
    // "\clr.dll", and coreclr.dll needs its own entry.
    for (const wchar_t* runtime : {L"\\mscorwks.dll", L"\\clr.dll", L"\\coreclr.dll"}) {
        if (wcsstr(lower, runtime) != nullptr) return true;
    }
    return false;
}
