// Copies of the target to dump from, so that the target is held only for
// the capture (snapshot) or for the clone creation and a small dump of its
// threads and handles (reflection), not for the whole write.
#include "dump/process_clone.h"

#include <algorithm>
#include <vector>

#include "dump/debug_help.h"
#include "dump/target_hold.h"
#include "platform/clone_entry_points.h"
#include "platform/critical_section.h"
#include "platform/minidump_callback.h"
#include "run/configuration.h"
#include "run/target_state.h"

namespace {

constexpr ULONG kEverythingOfTheThread = 0x7F;

// The HRESULT of a reflection status: positive statuses are not successes.
HRESULT ReflectionResult(LONG status) {
    if (status > 0) return static_cast<HRESULT>(0x80070000u | (static_cast<DWORD>(status) & 0xFFFFu));
    return static_cast<HRESULT>(status);
}

// The clones of reflection dumps in progress, from their creation until
// they are terminated. Never destroyed: the fault road may use it while the
// process ends.
struct LiveClones {
    CriticalSection Lock;
    std::vector<HANDLE> Handles;
};

LiveClones& Clones() {
    static LiveClones* clones = new LiveClones;
    return *clones;
}

void NoteClone(HANDLE clone) {
    LiveClones& clones = Clones();
    const ScopedLock lock(clones.Lock);
    clones.Handles.push_back(clone);
}

void ForgetClone(HANDLE clone) {
    LiveClones& clones = Clones();
    const ScopedLock lock(clones.Lock);
    std::erase(clones.Handles, clone);
}

}  // namespace

void TerminateLiveClones() {
    LiveClones& clones = Clones();
    const ScopedLock lock(clones.Lock);
    // The handles stay open: the process ends right after.
    for (HANDLE clone : clones.Handles) TerminateProcess(clone, 0);
    clones.Handles.clear();
}

bool CaptureSnapshot(HANDLE& snapshot, LONGLONG& holdTicks) {
    PssCaptureSnapshotFn capture = g_DebugHelp.Routines.PssCaptureSnapshot;
    if (capture == nullptr || g_DebugHelp.Routines.PssFreeSnapshot == nullptr || !TargetProcessOpen()) return false;

    HANDLE captured = nullptr;
    const LONGLONG start = HoldClockNow();
    DWORD status = capture(g_TargetProcess, kSnapshotCaptureFlags, kSnapshotContextFlags, &captured);
    holdTicks = HoldClockNow() - start;
    if (status != 0) {
        // Every kind then fails in the library; the dump thread releases the
        // target after the kinds.
        snapshot = nullptr;
        return false;
    }
    snapshot = captured;
    return true;
}

bool FreeSnapshot(HANDLE& snapshot) {
    if (snapshot == nullptr) return false;
    if (g_DebugHelp.Routines.PssFreeSnapshot != nullptr)
        g_DebugHelp.Routines.PssFreeSnapshot(GetCurrentProcess(), snapshot);
    snapshot = nullptr;
    return true;
}

BOOL CALLBACK SnapshotCallback(PVOID innerInformation, PMINIDUMP_CALLBACK_INPUT input,
                               PMINIDUMP_CALLBACK_OUTPUT output) {
    if (input != nullptr && output != nullptr && AsDumpInput(input)->CallbackType == kIsProcessSnapshotCallback) {
        // S_FALSE: the handle given to the library is a snapshot.
        AsDumpOutput(output)->Status = S_FALSE;
        return TRUE;
    }
    auto* inner = static_cast<PMINIDUMP_CALLBACK_INFORMATION>(innerInformation);
    if (inner != nullptr && inner->CallbackRoutine != nullptr)
        return inner->CallbackRoutine(inner->CallbackParam, input, output);
    return TRUE;
}

HRESULT CreateReflectionClone(ReflectionClone& clone) {
    EndReflectionClone(clone);
    RtlCreateProcessReflectionFn reflect = g_DebugHelp.Routines.RtlCreateProcessReflection;
    if (reflect == nullptr) return E_NOINTERFACE;
    if (!TargetProcessOpen()) return E_HANDLE;
    ProcessReflectionInformation information = {};
    const HRESULT result =
        ReflectionResult(reflect(g_TargetProcess, kReflectionInheritHandles, nullptr, nullptr, nullptr, &information));
    clone.Process.reset(information.ReflectionProcessHandle);
    clone.Thread.reset(information.ReflectionThreadHandle);
    // Known until it ends, so that a fault in the operator's routine can end
    // it too.
    if (result >= 0 && clone.Process) NoteClone(clone.Process.get());
    return result;
}

void EndReflectionClone(ReflectionClone& clone) {
    if (clone.Process) {
        ForgetClone(clone.Process.get());
        TerminateProcess(clone.Process.get(), 0);
        clone.Process.reset();
    }
    clone.Thread.reset();
}

BOOL CALLBACK ReflectionMiniCallback(PVOID, PMINIDUMP_CALLBACK_INPUT input, PMINIDUMP_CALLBACK_OUTPUT output) {
    if (input == nullptr || output == nullptr) return TRUE;
    DumpCallbackOutput* out = AsDumpOutput(output);
    switch (AsDumpInput(input)->CallbackType) {
        case kModuleCallback:
        case kIncludeModuleCallback:
            out->ModuleWriteFlags = 0;
            break;
        case kThreadCallback:
        case kThreadExCallback:
        case kIncludeThreadCallback:
            out->ThreadWriteFlags = kEverythingOfTheThread;
            break;
        case kIncludeVmRegionCallback:
            out->Continue = TRUE;
            break;
        case kReadMemoryFailureCallback:
            out->Status = S_OK;
            break;
        default:
            break;
    }
    return TRUE;
}
