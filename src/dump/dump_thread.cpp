// The dump thread of a request: it decides whether the request is still to
// be dumped (engine ready, quit, a free dump slot, timeliness, the dump
// limit), counts it, prepares a packaged target, takes the snapshot when
// cloning by snapshot, writes every requested kind in kind order, closes the
// files, queues the result to Windows Error Reporting (-wer), reports
// completion and, when asked to and only after a whole dump, kills the
// target. It releases its reference to the request exactly once.
#include "dump/dump_thread.h"

#include <objbase.h>

#include <cstdlib>

#include "diag/error_text.h"
#include "dump/crash_site.h"
#include "dump/debug_help.h"
#include "dump/dump_file.h"
#include "dump/dump_keep.h"
#include "dump/dump_request.h"
#include "dump/dump_writer.h"
#include "dump/process_clone.h"
#include "dump/target_hold.h"
#include "dump/upload_queue.h"
#include "dump/wer_report.h"
#include "platform/com_ref.h"
#include "platform/critical_section.h"
#include "platform/handles.h"
#include "platform/heap_memory.h"
#include "platform/package_debug_settings.h"
#include "run/configuration.h"
#include "run/package.h"
#include "run/quit_state.h"
#include "run/run_threads.h"
#include "run/target_state.h"
#include "run/thread_name.h"

DumpThreadSteps g_DumpThreadSteps = {WriteDumpKind};

namespace {

constexpr DWORD kTimelyLimitMs = 1000;
constexpr int kSuspendingQueries = 5;
constexpr DWORD kSuspendingPauseMs = 1000;
constexpr DWORD kPreparationFlags = 0x10000;

void SetBothEvents(CCorvaneWriteDump* request) {
    MarkDumpRequestFinishing(request);
    SetEvent(request->CaptureEvent.get());
    SetEvent(request->CompleteEvent.get());
}

// Lets the trigger waiting for a request go (SetBothEvents) on every road
// out of its admission but the one that admits it.
class FinishUnlessAdmitted {
public:
    explicit FinishUnlessAdmitted(CCorvaneWriteDump* request) : request_(request) {}
    ~FinishUnlessAdmitted() {
        if (request_ != nullptr) SetBothEvents(request_);
    }
    FinishUnlessAdmitted(const FinishUnlessAdmitted&) = delete;
    FinishUnlessAdmitted& operator=(const FinishUnlessAdmitted&) = delete;

    void Admitted() { request_ = nullptr; }

private:
    CCorvaneWriteDump* request_;
};

// A target that belongs to a package: wait while the package is being
// suspended (at most five one-second pauses), then let the platform prepare
// the process. Every failure here is ignored.
void PreparePackagedTarget(const wchar_t* packageName) {
    if (packageName == nullptr) return;

    using namespace corvane_platform;
    ComRef<IPackageDebugSettings> settings;
    if (FAILED(CreatePackageDebugSettings(settings.put())) || !settings) return;
    for (int query = 0; query < kSuspendingQueries; ++query) {
        PackageExecutionState state = PackageExecutionUnknown;
        if (FAILED(settings->GetPackageExecutionState(packageName, &state))) return;
        if (state != PackageExecutionSuspending) break;
        Sleep(kSuspendingPauseMs);
    }
    CLSID preparationClass = {};
    ComRef<IPackageProcessPreparation> preparation;
    if (SUCCEEDED(CLSIDFromString(kPackageProcessPreparationClassText, &preparationClass)) &&
        SUCCEEDED(CoCreateInstance(preparationClass, nullptr, CLSCTX_INPROC_SERVER, kIidPackageProcessPreparation,
                                   preparation.put_void())) &&
        preparation) {
        preparation->PrepareProcess(g_TargetPid, kPreparationFlags);
    }
}

// Waits for the engine and a dump slot and applies the timeliness and limit
// rules. Returns S_OK with the slot held and the request counted, or the
// drop result; `holdsSlot` tells whether the slot must be given back.
HRESULT AdmitRequest(CCorvaneWriteDump* request, bool& holdsSlot) {
    MonitorConfiguration& config = *request->Configuration;
    holdsSlot = false;
    FinishUnlessAdmitted refused(request);

    if (WaitForQuitOrHandle(config, g_DumpEngineReadyEvent, INFINITE) != WAIT_OBJECT_0 + 1) {
        return kHrNoMoreDumps;
    }

    // With -a a request never waits for a slot: it is dropped at once.
    DWORD start = GetTickCount();
    DWORD slot = WaitForQuitOrHandle(config, g_DebugHelp.DumpSlots, config.AvoidOutage ? 0 : INFINITE);
    switch (slot) {
        case WAIT_OBJECT_0 + 1:
            break;
        case WAIT_TIMEOUT:
            PrintTriggerStatus(request, L"avoided", L"Already at concurrent limit: %ld\n",
                               static_cast<long>(config.ConcurrencyLimit));
            return kHrTimeout;
        case kWaitRunOver:
            if (g_TargetExited) {
                PrintTriggerStatus(request, L"missed", L"Process terminated before capture.\n");
            } else {
                PrintTriggerStatus(request, L"skipping", L"Already at dump count.\n");
            }
            return kHrNoMoreDumps;
        default:  // quit, or a failed wait: dropped silently
            return kHrNoMoreDumps;
    }
    holdsSlot = true;

    DWORD waited = GetTickCount() - start;
    if (request->Timely && waited >= kTimelyLimitMs) {
        PrintTriggerStatus(request, L"skipping",
                           L"Trigger no longer timely. Waited %0.1f seconds for another dump to complete.\n",
                           waited / 1000.0);
        return kHrTimeout;
    }

    LONG number = InterlockedIncrement(&config.DumpCount);
    if (number > config.DumpLimit) {
        PrintTriggerStatus(request, L"skipping", L"Already at dump count.\n");
        return kHrNoMoreDumps;
    }
    request->DumpNumber = number;
    refused.Admitted();
    return S_OK;
}

// Counted request: write every kind, close, report and finish.
void WriteRequest(CCorvaneWriteDump* request, const wchar_t* packageName) {
    MonitorConfiguration& config = *request->Configuration;

    PreparePackagedTarget(packageName);
    // Named from the target's modules while the trigger still holds it.
    PrepareCrashSite(request);

    // One snapshot for every kind; the target goes on right after it (-k
    // ends it only after the whole dump).
    if (config.ClonePss && CaptureSnapshot(request->Snapshot, request->CloneHoldTicks)) ReleaseTarget(request);

    // A request counts as written only when every kind it asked for was.
    bool whole = true;
    for (int kind = DumpSizeTriage; kind <= DumpSizeFullCompressed; ++kind) {
        bool* wanted = DumpKindFlag(config, kind);
        if (wanted != nullptr && *wanted && g_DumpThreadSteps.WriteKind(request, static_cast<DumpSize>(kind)) != S_OK)
            whole = false;
    }

    // After the last kind: the snapshot goes; without one (a failed
    // capture) the target is released only now.
    if (config.ClonePss && !FreeSnapshot(request->Snapshot)) ReleaseTarget(request);

    CloseDumpFiles(request->Files);

    // -upload: every file that passed its check, now that the target goes
    // on and the files are closed; opened before WER may take them away.
    for (int kind = DumpSizeTriage; kind <= DumpSizeFullCompressed; ++kind) {
        const DumpFile* file = request->Files[kind].get();
        if (file == nullptr) continue;
        if (SUCCEEDED(file->DumpResult)) QueueDumpUpload(request, static_cast<DumpSize>(kind), file->DumpPath);
        if (config.CloneReflection && SUCCEEDED(file->CloneResult))
            QueueDumpUpload(request, static_cast<DumpSize>(kind), file->ClonePath);
    }

    QueueDumpToWer(request, request->WerReportType);

    SetBothEvents(request);
    if (whole) InterlockedIncrement(&config.DumpsWritten);
    // -k ends the target only once its dump is on disk whole: after a failed
    // dump the process (and with it the crash) is left to the system, so
    // that neither is lost.
    if (whole) {
        KillTarget(request);
        // -keep: the older dumps of the image go once this one is whole.
        KeepDumpsBounded(request);
    } else {
        ReportTargetNotKilled(request);
    }
}

}  // namespace

void ReportTargetNotKilled(CCorvaneWriteDump* request) {
    if (request == nullptr || !request->Configuration->KillAfterDump) return;
    // Only a crashed process (an unhandled exception, a post-mortem dump)
    // has a crash to leave to the system; any other goes on running.
    const bool crashed = request->Unhandled || request->Stop == TargetStop::Crashed;
    const wchar_t* text = crashed
                              ? L"Process not killed (-k): the dump was not written whole. Its crash is left to the system.\n"
                              : L"Process not killed (-k): the dump was not written whole. It is left running.\n";
    // A request that never got its dump number (its files could not be
    // created) speaks with its trigger's name.
    if (request->DumpNumber > 0) {
        PrintDumpStatus(request, L"info", L"%s", text);
    } else {
        PrintTriggerStatus(request, L"info", L"%s", text);
    }
}

void KillTarget(CCorvaneWriteDump* request) {
    if (request == nullptr || !request->Configuration->KillAfterDump) return;
    if (TargetProcessOpen() && TerminateProcess(g_TargetProcess, 0)) return;
    const UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, g_TargetPid));
    if (process) TerminateProcess(process.get(), 0);
}

namespace {

DWORD WINAPI DumpThreadProc(LPVOID parameter) {
    auto* request = static_cast<CCorvaneWriteDump*>(parameter);
    if (request == nullptr) return 0xFFFFFFFF;

    SetThreadName(L"Corvane Dump Engine");

    // COM serves the preparation of a packaged target only; for any other
    // target the thread neither initialises it nor loads its libraries.
    const UniqueCMemory<wchar_t> packageName(TargetProcessOpen() ? GetProcessPackageFullName(g_TargetProcess)
                                                                 : nullptr);
    const HRESULT com = packageName != nullptr ? CoInitializeEx(nullptr, COINIT_MULTITHREADED) : S_FALSE;
    if (FAILED(com)) {
        SetBothEvents(request);
        Release(request);
        return static_cast<DWORD>(com);
    }

    if (request->TriggerMessage != nullptr && request->TriggerMessage[0] != L'\0') {
        SetThreadName(request->TriggerMessage.get());
    }

    bool holdsSlot = false;
    HRESULT result = AdmitRequest(request, holdsSlot);
    if (result == S_OK) WriteRequest(request, packageName.get());
    if (holdsSlot) ReleaseSemaphore(g_DebugHelp.DumpSlots, 1, nullptr);
    // A crash-site lookup that outlived its line ends on this thread, which
    // holds neither the target nor a dump slot any more (the run's end
    // waits for it through the request).
    FinishCrashSite(request);

    Release(request);
    if (packageName != nullptr) CoUninitialize();
    return static_cast<DWORD>(result);
}

}  // namespace

HRESULT StartDump(CCorvaneWriteDump* request) {
    if (request == nullptr) return E_INVALIDARG;
    MonitorConfiguration& config = *request->Configuration;

    HRESULT named = S_OK;
    {
        const ScopedLock lock(config.DumpLock);
        // Anything but a time-out: quit requested, dump limit reached or the
        // target gone. Nothing is named and nothing is printed.
        if (WaitForQuit(config, 0) != WAIT_TIMEOUT) return kHrNoMoreDumps;
        named = NameDumpFiles(request->Files, config, ExceptionCodeOf(request));
        // A request whose files cannot be created is an attempt all the same:
        // it counts towards the dump limit (never towards the dumps written),
        // so a run whose folder is read-only or gone ends when the count is
        // reached.
        if (named < 0) InterlockedIncrement(&config.DumpCount);
    }
    if (named < 0) return named;

    InterlockedIncrement(&request->RefCount);  // the dump thread's reference
    HANDLE thread = CreateThread(nullptr, 0, DumpThreadProc, request, 0, nullptr);
    if (thread == nullptr) {
        HRESULT failure = LastErrorHresult();
        Release(request);
        return failure;
    }

    DWORD waited = WaitForQuitOrHandle(config, request->CaptureEvent.get(), INFINITE);
    // The thread writes on after its capture: the run joins it at its end.
    AdoptRunThread(thread);
    return waited == WAIT_OBJECT_0 + 1 ? named : kHrNoMoreDumps;
}

HRESULT WaitForDumpComplete(CCorvaneWriteDump* request) {
    if (request == nullptr) return E_UNEXPECTED;
    DWORD waited = WaitForQuitOrHandle(*request->Configuration, request->CompleteEvent.get(), INFINITE);
    switch (waited) {
        case WAIT_OBJECT_0:
            return kHrCancelled;
        case WAIT_OBJECT_0 + 1:
            for (const auto& file : request->Files) {
                if (file != nullptr) return file->DumpResult;
            }
            return E_UNEXPECTED;
        case WAIT_TIMEOUT:
            return kHrTimeout;
        default:
            return E_UNEXPECTED;
    }
}

