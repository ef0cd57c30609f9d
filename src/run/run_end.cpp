#include "run/run_end.h"

#include <utility>

#include "diag/output.h"
#include "platform/handles.h"
#include "platform/seh_guard.h"
#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/run_threads.h"
#include "run/target_state.h"

void EndRunThreads(MonitorConfiguration& config) {
    if (config.RunOverEvent != nullptr) SetEvent(config.RunOverEvent);
    MarkRunEnded();
    // The record hands the cancellation thread's handle over here, to be
    // joined and closed once.
    const UniqueHandle quitThread(std::exchange(config.ExternalQuitThread, nullptr));
    if (quitThread) WaitForSingleObject(quitThread.get(), INFINITE);
    JoinRunThreads();
    // Last: until every dump thread has ended a guarded call may still run.
    EndExceptionGuard();
}

int EndMonitoringRun(MonitorConfiguration& config, const RunEndOptions& options) {
    // 1. Every thread of the list (monitors, debugger) has ended.
    WaitForMonitors(config);

    // 2. A dump still being written has the grace time to finish before the
    // waiting line announces it; with nothing left the run goes on at once.
    // Then what is left to see: a request still being created by a thread
    // outside the list (a GC-suspension timer), and requests whose dump is
    // complete but whose dump thread has not yet let them go (and counted
    // them). Once those have settled, a live request is one still writing.
    WaitForDumpRequestsToGo(options.WaitingLineGraceMs);
    WaitForSettledDumpRequests();

    if (g_TargetExited) pmwprintf(false, true, L"The process has exited.\n");

    // 3. The dumps still being written, without a time limit.
    bool waitingPrinted = false;
    while (g_LiveDumpRequests > 0) {
        if (!waitingPrinted) {
            pmwprintf(false, true, L"Waiting for dump to %s...\n", QuitRequested() ? L"cancel" : L"complete");
            waitingPrinted = true;
        }
        // Woken when a request goes; tested again at least every 250 ms.
        WaitForSingleObject(g_DumpRequestChanged, 250);
    }

    if (options.AfterDumps != nullptr) options.AfterDumps(config);

    // 4. The report.
    pmwprintf(false, true, config.DumpsWritten == config.DumpLimit ? L"Dump count reached.\n"
                                                                    : L"Dump count not reached.\n");

    // 5. Nothing of the run is left to wait for: its remaining threads are
    // told to stop and joined.
    EndRunThreads(config);

    CloseTargetProcess();
    PlainPrint(L"\n");
    // 6. Read after the last thread has ended.
    return config.DumpsWritten;
}
