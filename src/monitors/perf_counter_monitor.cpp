// PerfCounterThreadProc: reads the PDH counter opened by the command line.
#include "monitors/perf_counter_monitor.h"

#include <pdh.h>
#include <pdhmsg.h>

#include <cwchar>

#include "diag/file_log.h"
#include "diag/output.h"
#include "dump/dump_request.h"
#include "dump/dump_trigger.h"
#include "monitors/monitor_threads.h"
#include "monitors/pause.h"
#include "run/configuration.h"
#include "run/thread_name.h"

// Samples a PDH counter once a second and requests a dump when the value meets the threshold. The
// thread procedure hands RunSampleLoop a sample function that reads the counter, compares it and
// triggers the dump. Its true result brings on the pause, while false goes straight to the next
// one-second wait. The flag for the unreadable-counter message lives on the thread's stack, so it
// lasts for one run.
bool ReadPerfCounter(MonitorConfiguration& config, LONGLONG* value) {
    if (value == nullptr) return false;
    *value = 0;
    if (config.PerfQuery == nullptr) return false;
    PdhCollectQueryData(config.PerfQuery);
    DWORD type = 0;
    PDH_FMT_COUNTERVALUE reading = {};
    // NOCAP100 lets percentage counters pass 100, as a process busy on several cores can, so
    // thresholds above 100 stay reachable.
    PDH_STATUS status = PdhGetFormattedCounterValue(config.PerfCounter, PDH_FMT_LARGE | PDH_FMT_NOCAP100, &type,
                                                    &reading);
    // The call can succeed while the reading itself is invalid, so both statuses are tested; valid
    // and new data are the two lowest CStatus codes.
    if (status != ERROR_SUCCESS || reading.CStatus > PDH_CSTATUS_NEW_DATA) return false;
    *value = reading.largeValue;
    return true;
}

// Equality counts as met only for -p: with threshold 100, a value of 100 triggers -p but not -pl.
bool CounterConditionMet(LONGLONG value, LONGLONG threshold, bool below) {
    return below ? value < threshold : value >= threshold;
}

std::wstring FormatCounterLine(LONGLONG value) {
    wchar_t line[64] = {};
    // The limit of 63 leaves the zeroed last element as terminator.
    _snwprintf(line, 64 - 1, L"Counter: % 8I64d\n", value);
    return line;
}

bool TakeCounterSample(MonitorConfiguration& config, bool& unreadReported) {
    LONGLONG value = 0;
    if (!ReadPerfCounter(config, &value)) {
        // Nothing was measured: no value to compare, and no dump for it.
        if (!unreadReported) {
            unreadReported = true;
            pmwprintf(false, true, L"Counter: %s could not be read; samples that cannot be read are skipped.\n",
                      config.PerfCounterName);
        }
        return false;
    }
    if (!CounterConditionMet(value, config.PerfThreshold, config.PerfBelow)) return false;
    const DWORD seconds = static_cast<DWORD>(config.ThresholdSeconds);
    pmwprintf(false, true, L"%s", FormatCounterLine(value).c_str());
    CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
    TriggerCounter(request, config.PerfBelow, config.PerfCounterName, static_cast<int>(seconds), config.PerfThreshold,
                   value);
    Release(request);
    return true;
}

DWORD WINAPI PerfCounterThreadProc(LPVOID parameter) {
    LogThreadEntry(":PerfCounterThreadProc Enter");
    if (parameter == nullptr) return 0xFFFFFFFF;
    MonitorConfiguration& config = *static_cast<MonitorConfiguration*>(parameter);
    SetThreadName(L"Corvane Performance Counter");

    const DWORD seconds = static_cast<DWORD>(config.ThresholdSeconds);
    bool unreadReported = false;
    RunSampleLoop(config, seconds, [&] { return TakeCounterSample(config, unreadReported); });

    LogThreadEntry(":PerfCounterThreadProc Exit");
    return 0;
}
