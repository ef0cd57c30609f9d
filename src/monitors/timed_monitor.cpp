// TimedThreadProc: a dump every -s seconds (plus the one-second pacing),
// for -n without any other trigger.
#include "diag/file_log.h"
#include "diag/output.h"
#include "dump/dump_request.h"
#include "dump/dump_trigger.h"
#include "monitors/monitor_threads.h"
#include "monitors/pause.h"
#include "run/configuration.h"
#include "run/thread_name.h"

// Requests a dump unconditionally on each pass of RunSampleLoop until a wait there reports
// something other than a timeout.
DWORD WINAPI TimedThreadProc(LPVOID parameter) {
    LogThreadEntry(":TimedThreadProc Enter");
    if (parameter == nullptr) return 0xFFFFFFFF;
    MonitorConfiguration& config = *static_cast<MonitorConfiguration*>(parameter);
    SetThreadName(L"Corvane Timed");

    const DWORD seconds = static_cast<DWORD>(config.ThresholdSeconds);
    // Zero is refused because the loop would then produce a dump about once a second.
    if (seconds == 0) return 0xFFFFFFFF;

    RunSampleLoop(config, seconds, [&] {
        pmwprintf(false, true, L"Timed:\n");
        CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
        TriggerTimed(request, static_cast<int>(seconds));
        Release(request);
        // True makes the pause follow: with -s 10, requests start about 11 seconds apart, the
        // first after one second.
        return true;
    });

    LogThreadEntry(":TimedThreadProc Exit");
    return 0;
}
