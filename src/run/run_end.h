// The end of a monitoring run, once the main thread has started what it
// starts (and written its own dump): the wait for the thread list and for
// the dumps still being created or written, the report lines, the release
// of the console handler, and the joining of every thread of the run. The
// exit code (the number of dumps written) is read only after the last
// thread has ended.
#pragma once

#include <windows.h>

struct MonitorConfiguration;

struct RunEndOptions {
    // How long a dump still being written after the monitors have ended
    // may take before "Waiting for dump to ..." is printed.
    DWORD WaitingLineGraceMs = 250;
    // Called once every dump is done, before the report: the work that
    // follows the dumps (their uploads) ends here, with its own threads.
    void (*AfterDumps)(MonitorConfiguration& config) = nullptr;
};

// Every step, in order; returns DumpsWritten.
int EndMonitoringRun(MonitorConfiguration& config, const RunEndOptions& options = RunEndOptions{});

// Tells every thread of the run that outlives the thread list to stop (the
// run's end mark, which also wakes the cancellation thread's wait), then
// joins the cancellation thread, every adopted thread and the exception
// guard's action thread. Sets RunOverEvent first, so that a cancellation
// stop waiting in the console handler returns. Safe to call more than once
// and on every road out of wmain.
void EndRunThreads(MonitorConfiguration& config);
