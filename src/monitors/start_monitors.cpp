// Starting the monitors: the record is completed and summarised, then one
// thread per configured monitor in a fixed order, and the cancellation
// thread, which every run has.
#include "monitors/start_monitors.h"

#include <windows.h>

#include "monitors/monitor_threads.h"
#include "monitors/summary.h"
#include "platform/handles.h"
#include "run/configuration.h"

namespace {

struct MonitorEntry {
    bool Configured;
    LPTHREAD_START_ROUTINE Procedure;
};

}  // namespace

int StartMonitors(MonitorConfiguration& config) {
    ApplyDefaults(config);
    PrintSummary(config);

    // Start order: CPU, commit, counter, hung window, timed, GC suspension.
    const MonitorEntry monitors[] = {
        {config.CpuThreshold != kUnset32, CPUThreadProc},
        {config.CommitThreshold != kUnset32, CommitThreadProc},
        {config.PerfThreshold != kUnset64, PerfCounterThreadProc},
        {config.HungWindow, HungWindowThreadProc},
        {config.TimedTrigger, TimedThreadProc},
        {config.GcSuspendThreshold != -1, ETWThreadProc},
    };

    int started = 0;
    for (const MonitorEntry& monitor : monitors) {
        if (!monitor.Configured) continue;
        UniqueHandle thread(CreateThread(nullptr, 0, monitor.Procedure, &config, 0, nullptr));
        ++started;
        // Handed on to the run's thread list, whose end joins it. A handle
        // that failed to come (null) is not stored: the wait for the thread
        // list would fail at once on it and end the run early.
        if (thread && config.ThreadCount < kMaxThreads) {
            config.Threads[config.ThreadCount++] = thread.release();
        }
    }

    // Handed on to the record, not to the thread list: the run does not wait
    // for it while it watches; the end of the run stops it, joins it and
    // closes its handle.
    config.ExternalQuitThread = CreateThread(nullptr, 0, ExternalQuitProc, &config, 0, nullptr);
    return started;
}
