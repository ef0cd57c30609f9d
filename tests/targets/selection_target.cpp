// A target whose memory a MiniPlus selection is checked against: groups of
// same-sized committed allocations (never touched, so they cost no real
// memory), optionally a value on one thread's stack that points into a known
// 4 MiB piece of a group, a read-only block, and a module loaded by path.
//
//   selection_target.exe [--group COUNT MIB]... [--distinct COUNT MIB]
//                        [--point GROUP INDEX PIECE] [--stack-threads COUNT MIB]
//                        [--readonly] [--load PATH] [--seconds N]
//
// --group commits COUNT allocations of MIB MiB each (read/write); groups are
// numbered from 0 in the order given. --distinct commits COUNT allocations of
// MIB MiB plus i x 64 KiB (no two the same size), named group "d".
// --point keeps, on the stack of a thread of its own, the address 0x120 bytes
// into the 4 MiB piece PIECE of allocation INDEX of group GROUP.
// Prints, one line each and flushed at once:
//   pid <id>
//   alloc <group> 0x<base> 0x<size>      for every allocation
//   readonly 0x<base> 0x<size>
//   stack <thread id> 0x<allocation base> 0x<allocation size>
//   pointer 0x<value>
//   holder <id of the thread that keeps it>
//   loaded <path>
//   ready
// The allocations are made on a thread that ends before the pointer's
// thread starts, so that no stack but that one holds their addresses.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "target_output.h"

namespace {

struct GroupSpec {
    std::string Name;
    long Count;
    ULONG64 Size;
    ULONG64 Step;  // added to the size for each further allocation
};

std::vector<GroupSpec> g_Groups;
std::vector<std::vector<ULONG64>> g_Bases;
long g_PointGroup = -1, g_PointIndex = 0, g_PointPiece = 0;
volatile ULONG64 g_Pointer = 0;
bool g_ReadOnly = false;
long g_StackThreads = 0;
ULONG64 g_StackMib = 0;
struct StackThread {
    DWORD Id;
    volatile ULONG64 Base;
    volatile ULONG64 Size;
};
StackThread g_Stacks[16] = {};
bool g_Failed = false;
HANDLE g_StopEvent = nullptr;

DWORD WINAPI AllocateProc(LPVOID) {
    for (const GroupSpec& group : g_Groups) {
        std::vector<ULONG64> bases;
        for (long i = 0; i < group.Count; ++i) {
            const ULONG64 size = group.Size + i * group.Step;
            void* block = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
            if (block == nullptr) {
                fprintf(stderr, "selection_target: VirtualAlloc of %llu bytes failed (%lu)\n",
                        static_cast<unsigned long long>(size), GetLastError());
                g_Failed = true;
                return 1;
            }
            bases.push_back(reinterpret_cast<ULONG64>(block));
            Say("alloc %s 0x%llx 0x%llx\n", group.Name.c_str(), static_cast<unsigned long long>(bases.back()),
                static_cast<unsigned long long>(size));
        }
        g_Bases.push_back(std::move(bases));
    }
    if (g_ReadOnly) {
        void* block = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
        if (block == nullptr) {
            g_Failed = true;
            return 1;
        }
        Say("readonly 0x%llx 0x10000\n", static_cast<unsigned long long>(reinterpret_cast<ULONG64>(block)));
    }
    if (g_PointGroup >= 0) {
        if (g_PointGroup >= static_cast<long>(g_Bases.size()) ||
            g_PointIndex >= static_cast<long>(g_Bases[g_PointGroup].size())) {
            g_Failed = true;
            return 1;
        }
        g_Pointer = g_Bases[g_PointGroup][g_PointIndex] + g_PointPiece * 0x400000ull + 0x120;
        Say("pointer 0x%llx\n", static_cast<unsigned long long>(g_Pointer));
    }
    return 0;
}

// Clears the stack below the caller's frame: a thread's stack can be reused
// from the allocating thread, and the frames of the wait that follows must
// not find its values there.
__attribute__((noinline)) void ScrubStack() {
    volatile BYTE area[128 * 1024];
    for (size_t i = 0; i < sizeof(area); ++i) area[i] = 0;
}

// Keeps the pointer in its own frame while it waits.
DWORD WINAPI HolderProc(LPVOID) {
    ScrubStack();
    volatile ULONG64 slots[4] = {};
    slots[2] = g_Pointer;
    g_Pointer = 0;
    WaitForSingleObject(g_StopEvent, INFINITE);
    return static_cast<DWORD>(slots[2] & 1);
}

// Finds the allocation its own stack lives in, then waits.
DWORD WINAPI StackThreadProc(LPVOID parameter) {
    StackThread& self = *static_cast<StackThread*>(parameter);
    MEMORY_BASIC_INFORMATION info = {};
    VirtualQuery(&info, &info, sizeof(info));
    const ULONG64 base = reinterpret_cast<ULONG64>(info.AllocationBase);
    ULONG64 end = base;
    while (VirtualQuery(reinterpret_cast<LPCVOID>(end), &info, sizeof(info)) == sizeof(info) &&
           reinterpret_cast<ULONG64>(info.AllocationBase) == base)
        end += info.RegionSize;
    self.Size = end - base;
    self.Base = base;
    WaitForSingleObject(g_StopEvent, INFINITE);
    return 0;
}

__attribute__((noinline)) bool StartStackThreads() {
    for (long i = 0; i < g_StackThreads; ++i) {
        HANDLE thread = CreateThread(nullptr, static_cast<SIZE_T>(g_StackMib << 20), StackThreadProc, &g_Stacks[i],
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, &g_Stacks[i].Id);
        if (thread == nullptr) return false;
        CloseHandle(thread);
    }
    for (long i = 0; i < g_StackThreads; ++i) {
        while (g_Stacks[i].Base == 0) Sleep(10);
        Say("stack %lu 0x%llx 0x%llx\n", g_Stacks[i].Id, static_cast<unsigned long long>(g_Stacks[i].Base),
            static_cast<unsigned long long>(g_Stacks[i].Size));
    }
    return true;
}

// Parsing runs in a frame of its own, scrubbed afterwards: sizes computed
// here are numbers that can look like addresses of the allocations.
__attribute__((noinline)) bool ParseArguments(int argc, wchar_t** argv, long& seconds, const wchar_t*& load) {
    for (int i = 1; i < argc; ++i) {
        const int left = argc - i - 1;
        if (wcscmp(argv[i], L"--group") == 0 && left >= 2) {
            const long count = wcstol(argv[i + 1], nullptr, 10);
            const ULONG64 mib = wcstoull(argv[i + 2], nullptr, 10);
            g_Groups.push_back({std::to_string(g_Groups.size()), count, mib << 20, 0});
            i += 2;
        } else if (wcscmp(argv[i], L"--distinct") == 0 && left >= 2) {
            const long count = wcstol(argv[i + 1], nullptr, 10);
            const ULONG64 mib = wcstoull(argv[i + 2], nullptr, 10);
            g_Groups.push_back({"d", count, mib << 20, 0x10000});
            i += 2;
        } else if (wcscmp(argv[i], L"--point") == 0 && left >= 3) {
            g_PointGroup = wcstol(argv[i + 1], nullptr, 10);
            g_PointIndex = wcstol(argv[i + 2], nullptr, 10);
            g_PointPiece = wcstol(argv[i + 3], nullptr, 10);
            i += 3;
        } else if (wcscmp(argv[i], L"--stack-threads") == 0 && left >= 2) {
            g_StackThreads = wcstol(argv[i + 1], nullptr, 10);
            g_StackMib = wcstoull(argv[i + 2], nullptr, 10);
            if (g_StackThreads < 0 || g_StackThreads > 16) return false;
            i += 2;
        } else if (wcscmp(argv[i], L"--readonly") == 0) {
            g_ReadOnly = true;
        } else if (wcscmp(argv[i], L"--load") == 0 && left >= 1) {
            load = argv[++i];
        } else if (wcscmp(argv[i], L"--seconds") == 0 && left >= 1) {
            seconds = wcstol(argv[++i], nullptr, 10);
        } else {
            fprintf(stderr, "selection_target: unknown argument %ls\n", argv[i]);
            return false;
        }
    }
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    long seconds = 60;
    const wchar_t* load = nullptr;
    if (!ParseArguments(argc, argv, seconds, load)) return 2;
    ScrubStack();

    SayPid();
    g_StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    HANDLE allocator = CreateThread(nullptr, 0, AllocateProc, nullptr, 0, nullptr);
    if (allocator == nullptr) return 3;
    WaitForSingleObject(allocator, INFINITE);
    CloseHandle(allocator);
    if (g_Failed) return 3;

    if (g_PointGroup >= 0) {
        DWORD id = 0;
        HANDLE holder = CreateThread(nullptr, 0, HolderProc, nullptr, 0, &id);
        if (holder == nullptr) return 3;
        CloseHandle(holder);
        while (g_Pointer != 0) Sleep(10);
        Say("holder %lu\n", id);
    }
    if (!StartStackThreads()) return 3;
    if (load != nullptr) {
        if (LoadLibraryW(load) == nullptr) {
            fprintf(stderr, "selection_target: cannot load %ls (%lu)\n", load, GetLastError());
            return 3;
        }
        Say("loaded %ls\n", load);
    }
    ScrubStack();
    SayReady();

    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
    while (GetTickCount64() < deadline) Sleep(100);
    SetEvent(g_StopEvent);
    return 0;
}
