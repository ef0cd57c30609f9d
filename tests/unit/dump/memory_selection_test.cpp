/*
 * Checks which memory of a process goes into a dump, first on made-up region lists and then
 * through MiniPlusCallback on the test's own process. Regions are fed into a ProcessMemoryMap, the
 * largest group of equally sized allocations is marked left out, and whatever the stacks occupy or
 * point into is brought back. The result is read through a cursor, either range by range or by
 * trimming proposed regions. The order matters: leaving out comes before retaining, and in the
 * callback tests modules come before threads and threads before memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dump/memory_selection.h"
#include "dump/miniplus_callback.h"
#include "platform/minidump_callback.h"

namespace {

constexpr ULONG64 MiB = 0x100000;

using Ranges = std::vector<std::pair<ULONG64, ULONG64>>;  // base, size

// A made-up region: one committed region per allocation unless said otherwise.
struct Region {
    ULONG64 Base;
    ULONG64 Size;
    DWORD Protect = PAGE_READWRITE;
    DWORD State = MEM_COMMIT;
    ULONG64 AllocationBase = 0;  // 0: the region is its own allocation
};

// Builds what VirtualQuery would report for the region. AllocationProtect is set because an
// allocation without it gets no record, a case AllocationsSpanTheirRegions produces by hand.
// Memory that is not committed reports protection 0, whatever Region.Protect says.
MEMORY_BASIC_INFORMATION Info(const Region& region) {
    MEMORY_BASIC_INFORMATION info = {};
    info.BaseAddress = reinterpret_cast<PVOID>(region.Base);
    info.AllocationBase = reinterpret_cast<PVOID>(region.AllocationBase ? region.AllocationBase : region.Base);
    info.AllocationProtect = PAGE_READWRITE;
    info.RegionSize = region.Size;
    info.State = region.State;
    info.Protect = region.State == MEM_COMMIT ? region.Protect : 0;
    info.Type = MEM_PRIVATE;
    return info;
}

// Feeds the regions in the order given, so callers list them by ascending address, as a walk over
// a process would. EXPECT_TRUE is used because the ASSERT macros return without a value and do not
// compile in a function that returns one.
std::unique_ptr<ProcessMemoryMap> MapOf(const std::vector<Region>& regions, bool runtime = false,
                                        bool clone = false) {
    auto map = std::make_unique<ProcessMemoryMap>();
    for (const Region& region : regions) EXPECT_TRUE(AddQueriedRegion(*map, Info(region), runtime, clone));
    return map;
}

// `count` allocations of `size` from `base`, `stride` apart.
void AddGroup(std::vector<Region>& regions, ULONG64 base, ULONG64 size, int count, ULONG64 stride = 0) {
    // A stride of 0 places the allocations back to back: base 0x30010000, size 0x10000 and count 2
    // give 0x30010000 and 0x30020000.
    for (int i = 0; i < count; ++i) regions.push_back({base + i * (stride ? stride : size), size});
}

// What the memory callbacks hand out, in order.
Ranges Enumerate(const ProcessMemoryMap& map) {
    Ranges ranges;
    // A null cursor starts at the first record; NextMemoryRange moves it on with each call.
    MemoryRange* cursor = nullptr;
    ULONG64 base = 0, size = 0;
    // Both Done and LimitPassed end the loop, so a map over the size limit gives an empty list.
    for (MemoryAnswer answer; (answer = NextMemoryRange(map, cursor, base, size)) == MemoryAnswer::Range;) {
        ranges.emplace_back(base, size);
        // Turns an enumeration that never ends into a failed comparison instead of a hang.
        if (ranges.size() > 100000) break;
    }
    return ranges;
}

// The selection rules as the routine applies them without the runtime.
void Select(ProcessMemoryMap& map) {
    // A chosen size of 0 means that no group is large enough, and then nothing is left out.
    LeaveOutAllocations(map, ChooseLeftOutSize(map));
}

// Brings back the regions the stack itself occupies, then those its values point into. The values
// are read from the vector, not from memory at low, so made-up addresses work. Call it after
// Select, since it undoes part of what Select left out.
void StackHolds(ProcessMemoryMap& map, ULONG64 low, ULONG64 high, std::vector<ULONG64> values) {
    RetainStackRegions(map, low, high);
    RetainReferencedRanges(map, low, high, reinterpret_cast<const BYTE*>(values.data()),
                           values.size() * sizeof(ULONG64));
}

// Allocations are grouped by size and compared by total area, not by count or single size. In the
// first case the areas are 450, 100 and 448 MiB, so none reaches 512. The threshold is inclusive:
// 256 x 2 MiB is exactly 512 MiB and is left out, while 255 x 2 MiB is 510 MiB and stays.
TEST(MemorySelection, LargestGroupOfAtLeast512MiBIsLeftOut) {
    struct Group {
        ULONG64 Size;
        int Count;
    };
    const struct {
        const char* name;
        std::vector<Group> groups;  // in address order
        ULONG64 leftOut;            // size of the allocations left out, 0 for none
    } cases[] = {
        {"no group reaches 512 MiB", {{150 * MiB, 3}, {MiB, 100}, {64 * MiB, 7}}, 0},
        {"600 x 1 MiB beats 3 x 150 MiB", {{150 * MiB, 3}, {MiB, 600}}, MiB},
        {"equal areas: the size seen first", {{128 * MiB, 4}, {256 * MiB, 2}}, 128 * MiB},
        {"equal areas, other order", {{256 * MiB, 2}, {128 * MiB, 4}}, 256 * MiB},
        {"exactly 512 MiB is enough", {{2 * MiB, 256}, {3 * MiB, 10}}, 2 * MiB},
        {"just below 512 MiB is not", {{2 * MiB, 255}, {3 * MiB, 10}}, 0},
    };
    for (const auto& c : cases) {
        std::vector<Region> regions;
        ULONG64 at = 0x10000000;
        for (const Group& group : c.groups) {
            AddGroup(regions, at, group.Size, group.Count, group.Size + 0x10000);
            // Starts the next group above the previous one, which keeps the region list in address
            // order.
            at += group.Count * (group.Size + 0x10000) + 0x1000000;
        }
        // Neither read-only nor reserved memory is added.
        regions.push_back({at, MiB, PAGE_READONLY});
        regions.push_back({at + 2 * MiB, MiB, PAGE_READWRITE, MEM_RESERVE});
        auto map = MapOf(regions);
        EXPECT_EQ(ChooseLeftOutSize(*map), c.leftOut) << c.name;
        Select(*map);

        Ranges expected;
        for (const Region& region : regions) {
            // With leftOut 0 no size matches, so all committed writable regions are expected. The
            // list is in address order, as is the enumeration, so the two compare directly.
            if (region.Protect == PAGE_READWRITE && region.State == MEM_COMMIT && region.Size != c.leftOut)
                expected.emplace_back(region.Base, region.Size);
        }
        EXPECT_EQ(Enumerate(*map), expected) << c.name;
    }
}

// Each 10 MiB allocation is cut at offsets 0, 4 and 8 MiB, and a pointer brings back only the
// piece it falls into. For example, 9 MiB into an allocation lies in the last piece, so 2 MiB from
// offset 8 MiB are kept. An offset of 12 MiB is past the allocation's end but before the next one
// at 16 MiB, so it finds nothing.
TEST(MemorySelection, LeftOutRegionsAreCutInto4MiBPiecesAndAStackValueKeepsOne) {
    // 52 allocations of 10 MiB (520 MiB), a stack elsewhere.
    std::vector<Region> regions;
    const ULONG64 first = 0x20000000, stride = 16 * MiB;
    AddGroup(regions, first, 10 * MiB, 52, stride);
    const ULONG64 stackLow = 0x7000000, stackHigh = stackLow + 0x10000;
    // The stack goes to the front because its address is below the group's, and the map is filled
    // in address order.
    regions.insert(regions.begin(), Region{stackLow, stackHigh - stackLow});
    // Counted from 0: the bases are 0x20000000 + 7 x 16 MiB = 0x27000000 and 0x20000000 + 12 x 16
    // MiB = 0x2C000000.
    const ULONG64 seventh = first + 7 * stride, twelfth = first + 12 * stride;

    const struct {
        const char* name;
        std::vector<ULONG64> values;
        Ranges kept;  // besides the stack
    } cases[] = {
        {"nothing points into the area", {0x1234, stackLow + 8}, {}},
        {"second piece", {seventh + 4 * MiB + 0x123}, {{seventh + 4 * MiB, 4 * MiB}}},
        {"first byte of the last (2 MiB) piece", {twelfth + 8 * MiB}, {{twelfth + 8 * MiB, 2 * MiB}}},
        {"two pieces of two allocations",
         {twelfth + 3 * MiB, seventh + 9 * MiB},
         {{seventh + 8 * MiB, 2 * MiB}, {twelfth, 4 * MiB}}},
        {"a value in a gap keeps nothing", {seventh + 12 * MiB}, {}},
    };
    for (const auto& c : cases) {
        // Each case needs a new map, because leaving out and retaining change the records.
        auto map = MapOf(regions);
        Select(*map);
        StackHolds(*map, stackLow, stackHigh, c.values);
        Ranges expected = {{stackLow, stackHigh - stackLow}};
        expected.insert(expected.end(), c.kept.begin(), c.kept.end());
        EXPECT_EQ(Enumerate(*map), expected) << c.name;
    }

    // The pieces of one allocation: 4 + 4 + 2 MiB, all from the same region.
    auto map = MapOf(regions);
    Select(*map);
    // The first piece keeps the base of the uncut region, so a lookup of that address lands on it.
    MemoryRange* piece = FindRegion(map->RegionList, seventh);
    ASSERT_NE(piece, nullptr);
    const ULONG64 sizes[] = {4 * MiB, 4 * MiB, 2 * MiB};
    for (ULONG64 size : sizes) {
        ASSERT_NE(piece, nullptr);
        EXPECT_EQ(piece->Size, size);
        // Each piece remembers where the uncut region began, even when its own base is 4 or 8 MiB
        // further on.
        EXPECT_EQ(piece->SourceBase, seventh);
        EXPECT_TRUE(piece->Excluded);
        // The region keeps its links; the new pieces have none.
        if (piece->Base != seventh) {
            EXPECT_EQ(piece->Link32, nullptr);
        }
        // The new pieces sit in the list right behind the region they were cut from.
        piece = piece->Next;
    }
    // After the three pieces comes the next allocation, so the cutting has kept the list in
    // address order.
    EXPECT_EQ(piece->Base, seventh + stride);
    EXPECT_EQ(map->RegionCount, 53u);  // pieces are not counted
}

TEST(MemorySelection, StackValuesAtTheEdges) {
    // 8192 allocations of 64 KiB from address 0 (512 MiB): the first one ends
    // at 0xFFFF, the second starts at 0x10000. The stack sits right below an
    // allocation of the group.
    std::vector<Region> regions;
    // 8192 x 64 KiB is exactly 512 MiB. The stack block below has the same size, so it is left out
    // with the group and is in the result only because RetainStackRegions brings it back.
    AddGroup(regions, 0, 0x10000, 8192);
    const ULONG64 stackLow = 0x30000000, stackHigh = 0x30010000;
    regions.push_back({stackLow, stackHigh - stackLow});
    AddGroup(regions, stackHigh, 0x10000, 2);  // stackHigh is the base of a left-out allocation
    // The first value lies inside a left-out allocation and would bring it back if it were looked
    // up, so the empty result proves the lower bound. Likewise stackHigh is the base of a left-out
    // allocation, yet only stackHigh + 8 brings that allocation back.
    const struct {
        const char* name;
        ULONG64 value;
        Ranges kept;
    } cases[] = {
        {"0xFFFF is not taken for a pointer", 0xFFFF, {}},
        {"0x10000 is looked up", 0x10000, {{0x10000, 0x10000}}},
        {"the stack's own upper bound is ignored", stackHigh, {}},
        {"a value past the stack is looked up", stackHigh + 8, {{stackHigh, 0x10000}}},
        {"a value into the stack changes nothing", stackLow + 0x100, {}},
    };
    for (const auto& c : cases) {
        auto map = MapOf(regions);
        Select(*map);
        StackHolds(*map, stackLow, stackHigh, {c.value});
        Ranges expected = c.kept;
        expected.emplace_back(stackLow, stackHigh - stackLow);
        // The kept range can lie below the stack (0x10000) or above it (stackHigh), while the
        // enumeration goes by address.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Enumerate(*map), expected) << c.name;
    }
}

TEST(MemorySelection, StackRegionsInsideTheAreaAreKept) {
    // A stack made of three regions, all inside a left-out allocation.
    std::vector<Region> regions;
    // 8 x 64 MiB is exactly 512 MiB, so the group still qualifies only if the allocation split up
    // below counts with its full size.
    AddGroup(regions, 0x40000000, 64 * MiB, 8, 65 * MiB);
    const ULONG64 base = 0x40000000 + 3 * 65 * MiB;
    // Replaces one allocation by regions of 1, 1 and 62 MiB that share an allocation base.
    // Together they still span 64 MiB.
    regions[3] = {base, MiB};
    regions.insert(regions.begin() + 4, {Region{base + MiB, MiB, PAGE_READWRITE | PAGE_GUARD, MEM_COMMIT, base},
                                         Region{base + 2 * MiB, 62 * MiB, PAGE_READWRITE, MEM_COMMIT, base}});
    auto map = MapOf(regions);
    ASSERT_EQ(ChooseLeftOutSize(*map), 64 * MiB);
    Select(*map);
    // Pieces are counted from the base of the region, not of the allocation: the 62 MiB region
    // starts at offset 2 MiB, so its pieces start at 2, 6, 10 MiB and so on. The stack runs from
    // 0x1000 into the first piece to 0x1000 into the second. No values are passed, so the bounds
    // alone keep them.
    StackHolds(*map, base + 2 * MiB + 0x1000, base + 6 * MiB + 0x1000, {});
    // The guard page is not writable memory; the two pieces the stack
    // bounds overlap are kept, the pieces around them stay left out.
    EXPECT_EQ(Enumerate(*map), (Ranges{{base + 2 * MiB, 4 * MiB}, {base + 6 * MiB, 4 * MiB}}));
}

// Without either flag only writable memory is selected, executable or not. The clone flag adds
// PAGE_WRITECOPY. The runtime flag adds the committed read-only and execute-read regions as well.
// Reserved memory stays out in all three cases.
TEST(MemorySelection, RuntimeAndCloneWidenWhatIsSelected) {
    const std::vector<Region> regions = {
        {0x10000, 0x10000, PAGE_READWRITE},
        {0x20000, 0x10000, PAGE_READONLY},
        {0x30000, 0x10000, PAGE_WRITECOPY},
        {0x40000, 0x10000, PAGE_EXECUTE_READWRITE},
        {0x50000, 0x10000, PAGE_EXECUTE_READ},
        {0x60000, 0x10000, PAGE_READWRITE, MEM_RESERVE},
    };
    const struct {
        bool runtime, clone;
        Ranges added;
    } cases[] = {
        {false, false, {{0x10000, 0x10000}, {0x40000, 0x10000}}},
        {false, true, {{0x10000, 0x10000}, {0x30000, 0x10000}, {0x40000, 0x10000}}},
        {true, false,
         {{0x10000, 0x10000}, {0x20000, 0x10000}, {0x30000, 0x10000}, {0x40000, 0x10000}, {0x50000, 0x10000}}},
    };
    for (const auto& c : cases) {
        auto map = MapOf(regions, c.runtime, c.clone);
        EXPECT_EQ(Enumerate(*map), c.added) << c.runtime << c.clone;
    }
}

// An allocation grows with each of its regions, including those not selected: 0x3000 writable plus
// 0xD000 read-only bytes give a size of 0x10000. Three regions are recorded, at 0x10000, 0x40000
// and 0x41000; the read-only and the free one are not.
TEST(MemorySelection, AllocationsSpanTheirRegions) {
    // Two regions of one allocation, a free gap, then an allocation without
    // protection (no record, and it does not stretch the one before).
    MEMORY_BASIC_INFORMATION infos[4] = {Info({0x10000, 0x3000}), Info({0x13000, 0xD000, PAGE_READONLY, MEM_COMMIT,
                                                                          0x10000}),
                                         {}, Info({0x40000, 0x1000})};
    infos[2].BaseAddress = reinterpret_cast<PVOID>(0x20000);
    infos[2].RegionSize = 0x20000;
    infos[2].State = MEM_FREE;
    // Info sets a protection, so it is cleared here to get an allocation that has no record of its
    // own.
    infos[3].AllocationProtect = 0;
    // Continues the allocation at 0x40000 that has no record. If it were added to the last
    // recorded allocation instead, the size checked below would exceed 0x10000.
    MEMORY_BASIC_INFORMATION tail = Info({0x41000, 0x1000, PAGE_READWRITE, MEM_COMMIT, 0x40000});
    tail.AllocationProtect = 0;
    ProcessMemoryMap map;
    for (const auto& info : infos) ASSERT_TRUE(AddQueriedRegion(map, info, false, false));
    ASSERT_TRUE(AddQueriedRegion(map, tail, false, false));
    ASSERT_EQ(map.AllocationCount, 1u);
    EXPECT_EQ(map.AllocationList->Base, 0x10000u);
    EXPECT_EQ(map.AllocationList->Size, 0x10000u);
    EXPECT_EQ(map.AllocationList->MemoryType, 0u);
    EXPECT_EQ(map.RegionCount, 3u);
}

// Records carry links 32, 1024 and 32768 places ahead, which let lookups skip most of the list.
// The links must be null where fewer records follow: with 70000 records, Link32768 is null from
// index 37232 on.
TEST(MemorySelection, LinkedLookupsAgreeWithAPlainWalk) {
    // 70000 regions of 4 KiB with 4 KiB gaps: every link level is used.
    constexpr int kCount = 70000;
    ProcessMemoryMap map;
    std::vector<Region> regions;
    AddGroup(regions, 0x100000, 0x1000, kCount, 0x2000);
    for (const Region& region : regions) ASSERT_TRUE(AddQueriedRegion(map, Info(region), false, false));

    // The plain walk over Next is the reference that links and lookups are compared with.
    std::vector<MemoryRange*> records;
    for (MemoryRange* r = map.RegionList; r != nullptr; r = r->Next) records.push_back(r);
    ASSERT_EQ(records.size(), static_cast<size_t>(kCount));
    // 997 is odd, so the samples fall at varying positions within the blocks of 32 and 1024
    // records.
    for (size_t i = 0; i < records.size(); i += 997) {
        EXPECT_EQ(records[i]->Link32, i + 32 < records.size() ? records[i + 32] : nullptr) << i;
        EXPECT_EQ(records[i]->Link1024, i + 1024 < records.size() ? records[i + 1024] : nullptr) << i;
        EXPECT_EQ(records[i]->Link32768, i + 32768 < records.size() ? records[i + 32768] : nullptr) << i;
    }
    for (size_t i = 0; i < records.size(); i += 7) {
        const ULONG64 base = records[i]->Base;
        EXPECT_EQ(FindRegion(map.RegionList, base), records[i]) << i;
        EXPECT_EQ(FindRegion(map.RegionList, base + 0xFFF), records[i]) << i;
        EXPECT_EQ(FindRegion(map.RegionList, base + 0x1000), nullptr) << i;  // the gap after it
        // A range that starts in the gap before a record finds that record.
        EXPECT_EQ(FindOverlap(map.RegionList, base - 0x800, base + 0x10), records[i]) << i;
    }
    // One byte below the first record, which starts at 0x100000.
    EXPECT_EQ(FindRegion(map.RegionList, 0xFFFFF), nullptr);
    // Past the end of the last record, where a lookup has to run off the list and give null.
    EXPECT_EQ(FindRegion(map.RegionList, records.back()->Base + 0x2000), nullptr);
}

// The limit applies to the total of the selected memory and is passed only above 0xFF000000;
// exactly that much is still handed out. The first call already reports it, so no range is given
// before the signal. In that case base carries the total and size the signal value. Select is not
// called, so the 255 equal allocations all count.
TEST(MemorySelection, MemoryListLimitSignal) {
    const struct {
        ULONG64 extra;  // beyond 255 x 16 MiB = 0xFF000000
        bool signal;
    } cases[] = {{0, false}, {0x1000, true}};
    for (const auto& c : cases) {
        std::vector<Region> regions;
        AddGroup(regions, 0x10000000, 16 * MiB, 255);
        if (c.extra) regions.push_back({0x200000000ull, c.extra});
        auto map = MapOf(regions);
        MemoryRange* cursor = nullptr;
        ULONG64 base = 0, size = 0;
        const MemoryAnswer answer = NextMemoryRange(*map, cursor, base, size);
        if (c.signal) {
            EXPECT_EQ(answer, MemoryAnswer::LimitPassed);
            EXPECT_EQ(size, kMemoryLimitSignal);
            EXPECT_EQ(base, 0xFF000000ull + c.extra);
        } else {
            EXPECT_EQ(answer, MemoryAnswer::Range);
            EXPECT_EQ(base, 0x10000000u);
            EXPECT_EQ(size, 16 * MiB);
            // Enumerate has its own cursor, so the range taken above is counted again.
            EXPECT_EQ(Enumerate(*map).size(), 255u);
        }
    }
}

TEST(MemorySelection, EnumerationEndsAndStaysEnded) {
    auto map = MapOf({{0x10000, 0x1000}, {0x20000, 0x1000}});
    MemoryRange* cursor = nullptr;
    ULONG64 base = 0, size = 0;
    EXPECT_EQ(NextMemoryRange(*map, cursor, base, size), MemoryAnswer::Range);
    EXPECT_EQ(NextMemoryRange(*map, cursor, base, size), MemoryAnswer::Range);
    EXPECT_EQ(base, 0x20000u);
    EXPECT_EQ(NextMemoryRange(*map, cursor, base, size), MemoryAnswer::Done);
    // A null cursor starts from the first record, so the end must not be stored as null. Otherwise
    // this call would hand out 0x10000 again.
    EXPECT_EQ(NextMemoryRange(*map, cursor, base, size), MemoryAnswer::Done);
}

// Each step passes a region proposed for the dump and gets back how much of it to keep. The return
// value says whether to go on, and turns false only past the last record. The cursor is shared by
// all steps, so the last one checks that a lower address is found again after the end was reached.
TEST(MemorySelection, IncludeRegionAnswers) {
    std::vector<Region> regions = {{0x10000, 0x10000}};
    AddGroup(regions, 0x1000000, 10 * MiB, 52, 16 * MiB);  // left out
    regions.push_back({0x80000000, 0x1000});
    auto map = MapOf(regions);
    Select(*map);
    const struct {
        ULONG64 proposed;
        bool more;
        ULONG64 size;  // kept of the proposal
    } walk[] = {
        {0x1000, true, 0},              // not in the map: left out
        {0x10000, true, 0x10000},       // selected: its size
        {0x1000000, true, 0},           // left out
        {0x1000000 + 4 * MiB, true, 0}, // a piece of it, proposed on its own
        {0x80000000, true, 0x1000},
        {0x90000000, false, 0},         // past the last record
        {0x10000, true, 0x10000},       // the library started over
    };
    MemoryRange* cursor = nullptr;
    for (const auto& step : walk) {
        // Starts with a value no step expects, so a size that is not written shows up, also where
        // 0 is the answer.
        ULONG64 size = 0xDEAD;
        EXPECT_EQ(TrimProposedRegion(*map, cursor, step.proposed, size), step.more) << std::hex << step.proposed;
        if (step.more) {
            EXPECT_EQ(size, step.size) << std::hex << step.proposed;
        }
    }
}

TEST(MemorySelection, RuntimeModuleNames) {
    const std::wstring longFolder = L"C:\\" + std::wstring(1500, L'x');
    const struct {
        std::wstring path;
        bool runtime;
    } cases[] = {
        {L"C:\\Windows\\Microsoft.NET\\Framework64\\v4.0.30319\\clr.dll", true},
        {L"C:\\Program Files\\dotnet\\shared\\Microsoft.NETCore.App\\8.0.0\\CoreCLR.dll", true},
        {L"C:\\Windows\\Microsoft.NET\\Framework64\\v2.0.50727\\MSCORWKS.DLL", true},
        {L"C:\\app\\notclr.dll", false},
        {L"C:\\app\\clrjit.dll", false},
        {longFolder + L"\\coreclr.dll", true},
        {longFolder + L"\\kernel32.dll", false},
        {std::wstring(3000, L'y'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsDotNetRuntimePath(c.path.c_str()), c.runtime) << c.path.size();
    EXPECT_FALSE(IsDotNetRuntimePath(nullptr));
}

// --- the routine against this process's own memory ---

class MiniPlusRoutine : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs and frees the blocks that
    // were allocated.
    void SetUp() override {
        // 600 allocations of 1 MiB (the largest group of this process), one
        // read-only block, and a stand-in stack block whose bytes the test chooses.
        for (int i = 0; i < 600; ++i) {
            void* block = VirtualAlloc(nullptr, MiB, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
            ASSERT_NE(block, nullptr);
            group.push_back(reinterpret_cast<ULONG64>(block));
        }
        readOnly = VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
        stack = static_cast<ULONG64*>(VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        ASSERT_NE(readOnly, nullptr);
        ASSERT_NE(stack, nullptr);
    }
    void TearDown() override {
        // MEM_RELEASE requires a size of 0 and the address VirtualAlloc returned; it frees the
        // whole allocation.
        for (ULONG64 block : group) VirtualFree(reinterpret_cast<void*>(block), 0, MEM_RELEASE);
        VirtualFree(readOnly, 0, MEM_RELEASE);
        VirtualFree(stack, 0, MEM_RELEASE);
        DestroyMiniPlusState(state);
    }

    // Sends one callback as if it came from the dump library, naming this process as the one being
    // dumped. The casts rely on DumpCallbackInput and DumpCallbackOutput having the layout of the
    // library's structures.
    BOOL Call(ULONG type, DumpCallbackInput& input, DumpCallbackOutput& output) {
        input.ProcessId = GetCurrentProcessId();
        input.ProcessHandle = GetCurrentProcess();
        input.CallbackType = type;
        return MiniPlusCallback(state, reinterpret_cast<PMINIDUMP_CALLBACK_INPUT>(&input),
                                reinterpret_cast<PMINIDUMP_CALLBACK_OUTPUT>(&output), nullptr);
    }
    void Module(const wchar_t* path) {
        auto input = std::make_unique<DumpCallbackInput>();
        DumpCallbackOutput output = {};
        // FullPath points to characters that are not const, so it gets a copy, which has to live
        // until the call returns.
        std::wstring copy = path;
        input->Module.FullPath = copy.data();
        EXPECT_TRUE(Call(kModuleCallback, *input, output));
    }
    // A thread callback whose stack is the stand-in block, its pointer at `sp`.
    void Thread(size_t spIndex) {
        auto input = std::make_unique<DumpCallbackInput>();
        DumpCallbackOutput output = {};
        input->Thread.StackBase = reinterpret_cast<ULONG64>(stack) + 0x10000;
        input->Thread.StackEnd = reinterpret_cast<ULONG64>(stack) + spIndex * 8;  // either order works
        // Index 50 puts the stack pointer 400 bytes into the block, so slot 10 lies below it and
        // slot 100 above.
        input->Thread.Context.Rsp = reinterpret_cast<ULONG64>(stack) + spIndex * 8;
        EXPECT_TRUE(Call(kThreadCallback, *input, output));
    }
    // Asks for memory until a size of 0 marks the end. The output is cleared for each call, so a
    // size left from the previous range cannot pass for an answer.
    Ranges Memory() {
        Ranges ranges;
        for (int i = 0; i < 100000; ++i) {
            auto input = std::make_unique<DumpCallbackInput>();
            DumpCallbackOutput output = {};
            EXPECT_TRUE(Call(kMemoryCallback, *input, output));
            if (output.MemorySize == 0) break;
            ranges.emplace_back(output.MemoryBase, output.MemorySize);
        }
        return ranges;
    }
    // True only if a single range covers the whole block.
    static bool Holds(const Ranges& ranges, ULONG64 base, ULONG64 size) {
        for (const auto& [b, s] : ranges)
            if (b <= base && base + size <= b + s) return true;
        return false;
    }
    // True if at least one byte is shared. Ranges that merely meet end to end do not count.
    static bool Touches(const Ranges& ranges, ULONG64 base, ULONG64 size) {
        for (const auto& [b, s] : ranges)
            if (b < base + size && base < b + s) return true;
        return false;
    }

    std::vector<ULONG64> group;
    void* readOnly = nullptr;
    ULONG64* stack = nullptr;
    // Created by each test with the clone flag it needs, and destroyed in TearDown.
    MiniPlusCallbackState* state = nullptr;
};

TEST_F(MiniPlusRoutine, LeavesOutTheGroupButWhatTheStackPointsInto) {
    state = CreateMiniPlusState(false);
    stack[100] = group[17] + 0x800;   // above the stack pointer: scanned
    stack[10] = group[18] + 0x800;    // below it: not scanned
    stack[101] = 0xFFFF;
    Module(L"C:\\windows\\system32\\kernel32.dll");
    Thread(50);
    Thread(50);  // a second thread: the map is built once
    const Ranges ranges = Memory();
    for (size_t i = 0; i < group.size(); ++i) {
        // Only block 17 may appear. Block 18 is also pointed to, but from a slot below the stack
        // pointer.
        EXPECT_EQ(Touches(ranges, group[i], MiB), i == 17) << i;
    }
    // A 1 MiB block is smaller than a 4 MiB piece, so it comes back whole.
    EXPECT_TRUE(Holds(ranges, group[17], MiB));
    EXPECT_TRUE(Holds(ranges, reinterpret_cast<ULONG64>(stack), 0x10000));
    EXPECT_FALSE(Touches(ranges, reinterpret_cast<ULONG64>(readOnly), 0x10000));
    for (size_t i = 1; i < ranges.size(); ++i) EXPECT_GT(ranges[i].first, ranges[i - 1].first);
}

TEST_F(MiniPlusRoutine, RuntimeModuleAddsEveryCommittedRegion) {
    state = CreateMiniPlusState(false);
    // The module has to be announced before the first thread callback, because that one builds the
    // map and the runtime flag decides which regions go into it.
    Module(L"C:\\Program Files\\dotnet\\shared\\Microsoft.NETCore.App\\8.0.0\\coreclr.dll");
    Thread(50);
    const Ranges ranges = Memory();
    // With the runtime loaded the group is not left out, although its 600 MiB would qualify.
    for (ULONG64 block : group) EXPECT_TRUE(Holds(ranges, block, MiB));
    EXPECT_TRUE(Holds(ranges, reinterpret_cast<ULONG64>(readOnly), 0x10000));
}

TEST_F(MiniPlusRoutine, StateIsCreatedResetAndKeepsTheCloneFlag) {
    state = CreateMiniPlusState(true);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->Map, nullptr);
    EXPECT_EQ(state->Cursor, nullptr);
    EXPECT_EQ(state->RuntimeLoaded, 0);
    EXPECT_EQ(state->CloneReflection, TRUE);
    Module(L"C:\\x\\clr.dll");
    Thread(50);
    // Called only for its effect on the cursor, which stays set after the end.
    Memory();
    EXPECT_NE(state->Map, nullptr);
    EXPECT_NE(state->Cursor, nullptr);
    EXPECT_EQ(state->Map->Process, GetCurrentProcess());
    // Drops the map, the cursor and the runtime flag so the state can serve another dump. The
    // clone flag given at creation survives.
    ResetMiniPlusState(state);
    EXPECT_EQ(state->Map, nullptr);
    EXPECT_EQ(state->Cursor, nullptr);
    EXPECT_EQ(state->RuntimeLoaded, 0);
    EXPECT_EQ(state->CloneReflection, TRUE);
    // After the reset the group is left out again.
    Thread(50);
    const Ranges ranges = Memory();
    EXPECT_FALSE(Touches(ranges, group[3], MiB));
}

// Until a thread callback has built the map, a memory request is answered with base and size 0,
// which is the end signal. A proposed region is answered with Continue off. Both calls still
// return TRUE.
TEST_F(MiniPlusRoutine, NothingBeforeTheMapAndReadFailuresIgnored) {
    state = CreateMiniPlusState(false);
    auto input = std::make_unique<DumpCallbackInput>();
    DumpCallbackOutput output = {};
    EXPECT_TRUE(Call(kMemoryCallback, *input, output));
    EXPECT_EQ(output.MemoryBase, 0u);
    EXPECT_EQ(output.MemorySize, 0u);
    output = {};
    // Set beforehand, so that the FALSE checked below must have been written by the routine.
    output.Continue = TRUE;
    EXPECT_TRUE(Call(kIncludeVmRegionCallback, *input, output));
    EXPECT_FALSE(output.Continue);

    // With or without a state, a read failure does not fail the dump.
    for (MiniPlusCallbackState* s : {state, static_cast<MiniPlusCallbackState*>(nullptr)}) {
        // The type is set by hand because Call passes the fixture's state, and this loop also
        // needs a null one.
        input->CallbackType = kReadMemoryFailureCallback;
        output = {};
        // Starts as a failure, so S_OK can only come from the routine.
        output.Status = E_FAIL;
        EXPECT_TRUE(MiniPlusCallback(s, reinterpret_cast<PMINIDUMP_CALLBACK_INPUT>(input.get()),
                                     reinterpret_cast<PMINIDUMP_CALLBACK_OUTPUT>(&output), nullptr));
        EXPECT_EQ(output.Status, S_OK);
    }
}

TEST_F(MiniPlusRoutine, CopyOnWriteCountsOnlyForAClone) {
    // A copy-on-write view of a section: committed PAGE_WRITECOPY memory.
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x10000, nullptr);
    ASSERT_NE(section, nullptr);
    void* view = MapViewOfFile(section, FILE_MAP_COPY, 0, 0, 0x10000);
    ASSERT_NE(view, nullptr);
    MEMORY_BASIC_INFORMATION info = {};
    ASSERT_EQ(VirtualQuery(view, &info, sizeof(info)), sizeof(info));
    // Holds only while the view has not been written to, since a write gives the page a private
    // copy with another protection.
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_WRITECOPY));
    for (bool clone : {false, true}) {
        // Each pass needs a new state, because the clone flag is fixed at creation and the map is
        // built only once.
        DestroyMiniPlusState(state);
        state = CreateMiniPlusState(clone);
        Thread(50);
        EXPECT_EQ(Holds(Memory(), reinterpret_cast<ULONG64>(view), 0x10000), clone) << clone;
    }
    UnmapViewOfFile(view);
    CloseHandle(section);
}

}  // namespace
