// What a MiniPlus dump adds: a map of the process's memory (allocations and
// the writable committed regions), the largest group of same-sized
// allocations left out, the 4 MiB pieces that a thread's stack points into
// and the stacks themselves kept, and the two enumerations the library walks
// (memory callbacks; include-region callbacks of the full-memory restart).
// Nothing here queries a process: the map is fed one queried region at a
// time, and stacks come in as bytes, so the rules work on made-up lists.
#pragma once

#include <windows.h>

#include <cstddef>

constexpr ULONG64 kLeftOutAreaThreshold = 0x20000000;  // 512 MiB
constexpr ULONG64 kPieceSize = 0x400000;               // 4 MiB
constexpr ULONG64 kMemoryListLimit = 0xFF000000;       // what a minidump memory list can describe
constexpr ULONG64 kSmallestPointer = 0x10000;
constexpr ULONG kMemoryLimitSignal = 0xFFFFFFFF;       // memory-callback size that reports the limit

// One allocation or one region (or 4 MiB piece of a region).
struct MemoryRange {
    DWORD MemoryType = 0;   // region: MEM_PRIVATE, MEM_MAPPED or MEM_IMAGE; allocation: 0
    DWORD Protection = 0;   // region: Protect; allocation: AllocationProtect
    ULONG64 Base = 0;
    ULONG64 SourceBase = 0;  // base of the region a piece was split from, else Base
    ULONG64 Size = 0;
    LONG Excluded = 0;       // lies in the left-out area
    LONG Retained = 0;       // needed anyway: a stack, or pointed to from one
    MemoryRange* Next = nullptr;
    // The region 32768, 1024 and 32 places further on (null for pieces and
    // allocations): lookups skip ahead with them.
    MemoryRange* Link32768 = nullptr;
    MemoryRange* Link1024 = nullptr;
    MemoryRange* Link32 = nullptr;
};

inline bool IsAdded(const MemoryRange& range) {
    return !range.Excluded || range.Retained;
}

// Owns both lists; built once per dump attempt.
struct ProcessMemoryMap {
    HANDLE Process = nullptr;
    MemoryRange* AllocationList = nullptr;
    ULONG AllocationCount = 0;
    MemoryRange* RegionList = nullptr;
    ULONG RegionCount = 0;  // regions appended while building (pieces not counted)

    // Building state.
    MemoryRange* AllocationTail = nullptr;
    MemoryRange* RegionTail = nullptr;
    ULONG64 CurrentAllocation = 0;
    MemoryRange* Trail32 = nullptr;
    MemoryRange* Trail1024 = nullptr;
    MemoryRange* Trail32768 = nullptr;

    ProcessMemoryMap() = default;
    ProcessMemoryMap(const ProcessMemoryMap&) = delete;
    ProcessMemoryMap& operator=(const ProcessMemoryMap&) = delete;
    ~ProcessMemoryMap();
};

// Takes one region as VirtualQueryEx returned it (regions in address order):
// extends or starts an allocation record, and appends a region record when
// the region is committed and writable (PAGE_READWRITE, PAGE_EXECUTE_READWRITE),
// or copy-on-write on a clone, or committed at all with the .NET runtime.
// False when a record could not be allocated.
bool AddQueriedRegion(ProcessMemoryMap& map, const MEMORY_BASIC_INFORMATION& info, bool runtime, bool clone);

// The region record that contains address, searching from start; null if none.
MemoryRange* FindRegion(MemoryRange* start, ULONG64 address);
// The first region record from start that ends at or after first and begins
// at or before last; null if none.
MemoryRange* FindOverlap(MemoryRange* start, ULONG64 first, ULONG64 last);

// The size of the largest group of same-sized allocations when the group
// totals 512 MiB or more (the first of equal groups), else 0.
ULONG64 ChooseLeftOutSize(const ProcessMemoryMap& map);
// Marks the regions of every allocation of that size excluded and splits
// them into 4 MiB pieces.
void LeaveOutAllocations(ProcessMemoryMap& map, ULONG64 size);

// Retains every region that overlaps the stack [low, high).
void RetainStackRegions(ProcessMemoryMap& map, ULONG64 low, ULONG64 high);
// Retains the region of every 8-byte value of the stack bytes that is at
// least 0x10000 and outside [low, high].
void RetainReferencedRanges(ProcessMemoryMap& map, ULONG64 low, ULONG64 high, const BYTE* bytes, size_t count);

// Sum of the sizes of the records that are added.
ULONG64 AddedBytes(const ProcessMemoryMap& map);

// One memory callback: the next range to add after cursor (null at the
// start, where the total is checked first).
enum class MemoryAnswer { Range, LimitPassed, Done };
MemoryAnswer NextMemoryRange(const ProcessMemoryMap& map, MemoryRange*& cursor, ULONG64& base, ULONG64& size);

// One include-region callback: the size to keep of the proposed region (its
// record's size, or 0 to leave it out). Returns the continue flag.
bool TrimProposedRegion(const ProcessMemoryMap& map, MemoryRange*& cursor, ULONG64 proposedBase, ULONG64& size);

// Whether a module path names the .NET runtime (mscorwks.dll, clr.dll,
// coreclr.dll), case-insensitively.
bool IsDotNetRuntimePath(const wchar_t* path);
