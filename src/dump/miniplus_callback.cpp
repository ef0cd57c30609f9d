// The MiniPlus routine: the platform edge of the memory selection (the
// region walk, the stack reads) and the dispatch on the callback type.
#include "dump/miniplus_callback.h"

#include <cstdint>
#include <memory>
#include <new>

#include "platform/minidump_callback.h"

// Answers the library's dump callbacks from a memory map that is built in the middle of the dump.
// Module callbacks note whether a .NET runtime is loaded; the first thread callback walks the
// process and applies the exclusions; each thread callback then retains what its stack needs;
// memory or include-region callbacks finally read the result through the shared cursor. Since the
// map depends on the runtime flag, modules have to be reported before threads for the flag to
// shape it. The state must be reset before a second run.
MiniPlusCallbackState* CreateMiniPlusState(bool cloneReflection) {
    MiniPlusCallbackState* state = new (std::nothrow) MiniPlusCallbackState;
    if (state != nullptr) state->CloneReflection = cloneReflection ? TRUE : FALSE;
    return state;
}

void ResetMiniPlusState(MiniPlusCallbackState* state) {
    if (state == nullptr) return;
    state->Map.reset();
    // Points into the map just freed, so it has to be cleared along with it; null also makes the
    // next walk start from the beginning.
    state->Cursor = nullptr;
    state->RuntimeLoaded = 0;
}

void DestroyMiniPlusState(MiniPlusCallbackState* state) {
    delete state;
}

// Null only when the map object itself cannot be allocated. If a record fails later, the walk
// stops and the map holds the regions gathered so far.
std::unique_ptr<ProcessMemoryMap> BuildProcessMemoryMap(HANDLE process, bool runtime, bool clone) {
    std::unique_ptr<ProcessMemoryMap> map(new (std::nothrow) ProcessMemoryMap);
    if (!map) return nullptr;
    map->Process = process;

    SYSTEM_INFO system = {};
    GetSystemInfo(&system);
    const ULONG64 pageSize = system.dwPageSize != 0 ? system.dwPageSize : 0x1000;

    MEMORY_BASIC_INFORMATION info = {};
    ULONG64 address = 0;
    while (VirtualQueryEx(process, reinterpret_cast<LPCVOID>(address), &info, sizeof(info)) == sizeof(info)) {
        if (!AddQueriedRegion(*map, info, runtime, clone)) break;
        // Moves on by at least one page, so a very small or zero region size cannot hold the walk
        // in place.
        const ULONG64 step = info.RegionSize > pageSize ? info.RegionSize : pageSize;
        const ULONG64 next = reinterpret_cast<ULONG64>(info.BaseAddress) + step;
        // Also catches the sum wrapping round to a low address, which would otherwise start the
        // walk over.
        if (next <= address) break;  // the top of the address space
        address = next;
    }
    return map;
}

namespace {

// Retains the stack's regions and every region a value on it points into.
void ScanThreadStack(ProcessMemoryMap& map, const DumpThreadCallback& thread) {
    const ULONG64 low = thread.StackBase < thread.StackEnd ? thread.StackBase : thread.StackEnd;
    const ULONG64 high = thread.StackBase < thread.StackEnd ? thread.StackEnd : thread.StackBase;
    RetainStackRegions(map, low, high);

#if defined(_WIN64)
    const ULONG64 sp = thread.Context.Rsp;
#else
    const ULONG64 sp = thread.Context.Esp;
#endif
    const ULONG64 readStart = (low <= sp && sp <= high) ? sp : low;
    const ULONG64 length = high - readStart;
    if (length == 0 || length > SIZE_MAX) return;
    // Only the part from the stack pointer up is read.
    const std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[static_cast<size_t>(length)]);
    if (buffer == nullptr) return;
    SIZE_T read = 0;
    if (ReadProcessMemory(map.Process, reinterpret_cast<LPCVOID>(readStart), buffer.get(),
                          static_cast<SIZE_T>(length), &read)) {
        RetainReferencedRanges(map, low, high, buffer.get(), static_cast<size_t>(length));
    }
}

}  // namespace

BOOL CALLBACK MiniPlusCallback(PVOID parameter, PMINIDUMP_CALLBACK_INPUT rawInput, PMINIDUMP_CALLBACK_OUTPUT rawOutput,
                               PVOID) {
    if (rawInput == nullptr || rawOutput == nullptr) return TRUE;
    auto* state = static_cast<MiniPlusCallbackState*>(parameter);
    const DumpCallbackInput* input = AsDumpInput(rawInput);
    DumpCallbackOutput* output = AsDumpOutput(rawOutput);

    // Unreadable memory must not fail the dump, with or without a state.
    if (input->CallbackType == kReadMemoryFailureCallback) {
        output->Status = S_OK;
        return TRUE;
    }
    if (state == nullptr) return TRUE;

    switch (input->CallbackType) {
        case kModuleCallback:
            if (IsDotNetRuntimePath(input->Module.FullPath)) state->RuntimeLoaded = TRUE;
            break;
        case kThreadCallback:
            // If building failed, Map is still null and the next thread callback tries again.
            if (!state->Map) {
                state->Map = BuildProcessMemoryMap(input->ProcessHandle, state->RuntimeLoaded != 0,
                                                   state->CloneReflection != 0);
                // With the runtime loaded nothing is excluded, so every recorded region is added
                // and the stack scan below has nothing to rescue.
                if (state->Map && !state->RuntimeLoaded)
                    LeaveOutAllocations(*state->Map, ChooseLeftOutSize(*state->Map));
            }
            if (state->Map && !state->RuntimeLoaded) ScanThreadStack(*state->Map, input->Thread);
            break;
        case kMemoryCallback: {
            if (!state->Map) break;
            ULONG64 base = 0, size = 0;
            switch (NextMemoryRange(*state->Map, state->Cursor, base, size)) {
                case MemoryAnswer::LimitPassed:
                    output->MemoryBase = base;
                    output->MemorySize = kMemoryLimitSignal;
                    break;
                case MemoryAnswer::Range:
                    output->MemoryBase = base;
                    // Past the limit check on the first call, a single size is at most 0xFF000000,
                    // so the cast loses nothing and cannot produce the limit signal.
                    output->MemorySize = static_cast<ULONG>(size);
                    break;
                case MemoryAnswer::Done:
                    break;
            }
            break;
        }
        case kIncludeVmRegionCallback: {
            // Without a map there is nothing to judge the regions by, so the enumeration is ended.
            if (!state->Map) {
                output->Continue = FALSE;
                break;
            }
            ULONG64 size = 0;
            // Uses the same cursor as the memory callbacks, which is why ResetMiniPlusState has to
            // run between the two kinds of walk.
            const bool more = TrimProposedRegion(*state->Map, state->Cursor, output->VmRegion.BaseAddress, size);
            if (more) output->VmRegion.RegionSize = size;
            output->Continue = more ? TRUE : FALSE;
            break;
        }
        default:
            break;
    }
    // Every path returns TRUE; the actual answers, including the end of an enumeration, travel in
    // the output structure.
    return TRUE;
}
