// Dumps taken from a copy of the target, so that the target is held only
// for the capture (snapshot) or for the clone creation and a small dump of
// its threads and handles (reflection), not for the whole write.
#include "dump/process_clone.h"

#include <algorithm>
#include <vector>

#include "app/configuration.h"
#include "app/target_state.h"
#include "dump/debug_help.h"
#include "dump/dump_file.h"
#include "dump/dump_request.h"
#include "dump/dump_writer.h"
#include "dump/target_hold.h"
#include "platform/clone_entry_points.h"
#include "platform/minidump_callback.h"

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
    CRITICAL_SECTION Lock;
    std::vector<HANDLE> Handles;
    LiveClones() { InitializeCriticalSection(&Lock); }
};

LiveClones& Clones() {
    static LiveClones* clones = new LiveClones;
    return *clones;
}

void NoteClone(HANDLE clone) {
    LiveClones& clones = Clones();
    EnterCriticalSection(&clones.Lock);
    clones.Handles.push_back(clone);
    LeaveCriticalSection(&clones.Lock);
}

void ForgetClone(HANDLE clone) {
    LiveClones& clones = Clones();
    EnterCriticalSection(&clones.Lock);
    std::erase(clones.Handles, clone);
    LeaveCriticalSection(&clones.Lock);
}

}  // namespace

void TerminateLiveClones() {
    LiveClones& clones = Clones();
    EnterCriticalSection(&clones.Lock);
    // The handles stay open: the process ends right after.
    for (HANDLE clone : clones.Handles) TerminateProcess(clone, 0);
    clones.Handles.clear();
    LeaveCriticalSection(&clones.Lock);
}

void CaptureSnapshot(CCorvaneWriteDump* request) {
    PssCaptureSnapshotFn capture = g_DebugHelp.Routines.PssCaptureSnapshot;
    if (capture == nullptr || g_DebugHelp.Routines.PssFreeSnapshot == nullptr || !TargetProcessOpen()) return;

    HANDLE snapshot = nullptr;
    const LONGLONG start = HoldClockNow();
    DWORD status = capture(g_TargetProcess, kSnapshotCaptureFlags, kSnapshotContextFlags, &snapshot);
    request->CloneHoldTicks = HoldClockNow() - start;
    if (status != 0) {
        // Every kind then fails in the library; the dump thread releases the
        // target after the kinds.
        request->Snapshot = nullptr;
        return;
    }
    request->Snapshot = snapshot;
    ReleaseTarget(request);
}

bool FreeSnapshot(CCorvaneWriteDump* request) {
    if (request->Snapshot == nullptr) return false;
    if (g_DebugHelp.Routines.PssFreeSnapshot != nullptr)
        g_DebugHelp.Routines.PssFreeSnapshot(GetCurrentProcess(), request->Snapshot);
    request->Snapshot = nullptr;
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

HRESULT WriteDumpSnapshot(CCorvaneWriteDump* request, DumpSize kind, PMINIDUMP_EXCEPTION_INFORMATION exception,
                          PMINIDUMP_USER_STREAM_INFORMATION streams, PMINIDUMP_CALLBACK_INFORMATION callback) {
    DumpFile* file = request->Files[kind];
    MINIDUMP_CALLBACK_INFORMATION wrapper = {SnapshotCallback, callback};
    request->Road = HoldRoad::Snapshot;
    DWORD result = WriteDumpWorker(request, kind, file->DumpHandle, request->Snapshot, g_TargetPid,
                                   DumpFlagsForKind(*request->Configuration, kind), exception, streams, &wrapper);
    file->DumpResult = static_cast<HRESULT>(result);
    return static_cast<HRESULT>(result);
}

HRESULT WriteDumpReflection(CCorvaneWriteDump* request, DumpSize kind, PMINIDUMP_EXCEPTION_INFORMATION exception,
                            PMINIDUMP_USER_STREAM_INFORMATION streams, PMINIDUMP_CALLBACK_INFORMATION callback) {
    DumpFile* file = request->Files[kind];

    ProcessReflectionInformation clone = {};
    const LONGLONG start = HoldClockNow();
    RtlCreateProcessReflectionFn reflect = g_DebugHelp.Routines.RtlCreateProcessReflection;
    HRESULT result = reflect == nullptr       ? E_NOINTERFACE
                     : !TargetProcessOpen() ? E_HANDLE
                                            : ReflectionResult(reflect(g_TargetProcess, kReflectionInheritHandles,
                                                                   nullptr, nullptr, nullptr, &clone));
    if (result < 0) {
        // No clone: the kind fails, and says so like a failed write.
        file->DumpResult = result;
        PrintWriteFailure(request, result);
    } else {
        if (clone.ReflectionProcessHandle != nullptr) NoteClone(clone.ReflectionProcessHandle);
        // The small dump of the live target: threads and handles, no
        // modules, no memory. The target is not needed after it.
        request->CloneHoldTicks = HoldClockNow() - start;
        request->Road = HoldRoad::ReflectionSmall;
        const bool selectionKind = request->SelectionKind;
        request->SelectionKind = false;
        MINIDUMP_CALLBACK_INFORMATION small = {ReflectionMiniCallback, nullptr};
        DWORD first = WriteDumpWorker(request, DumpSizeMini, file->DumpHandle, g_TargetProcess, g_TargetPid,
                                      kReflectionSmallDumpFlags, exception, streams, &small);
        file->DumpResult = static_cast<HRESULT>(first);
        request->CloneHoldTicks = HoldClockNow() - start;
        ReleaseTarget(request);

        result = static_cast<HRESULT>(first);
        if (result >= 0 && clone.ReflectionProcessHandle != nullptr) {
            request->Road = HoldRoad::ReflectionClone;
            request->SelectionKind = selectionKind;
            DWORD second = WriteDumpWorker(request, kind, file->CloneHandle, clone.ReflectionProcessHandle,
                                           GetProcessId(clone.ReflectionProcessHandle),
                                           DumpFlagsForKind(*request->Configuration, kind), exception, streams,
                                           callback);
            file->CloneResult = static_cast<HRESULT>(second);
            result = static_cast<HRESULT>(second);
        }
    }

    // The clone goes on every road, and both of its handles with it.
    if (clone.ReflectionProcessHandle != nullptr) {
        ForgetClone(clone.ReflectionProcessHandle);
        TerminateProcess(clone.ReflectionProcessHandle, 0);
        CloseHandle(clone.ReflectionProcessHandle);
    }
    if (clone.ReflectionThreadHandle != nullptr) CloseHandle(clone.ReflectionThreadHandle);
    return result;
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
