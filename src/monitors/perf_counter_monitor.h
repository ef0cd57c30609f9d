// The performance-counter monitor: once a second the counter that the
// command line opened (-p / -pl), and a dump on the first sample at or above
// or below the threshold, followed by a pause of -s seconds.
// PerfCounterThreadProc is declared in monitor_threads.h.
#pragma once

#include <windows.h>

#include <string>

struct MonitorConfiguration;

// Collects the query and reads the counter as a 64-bit value. Sets `value`
// to 0 first; false when there is no query or the reading is not valid.
bool ReadPerfCounter(MonitorConfiguration& config, LONGLONG* value);

// At or above the threshold (-p) or below it (-pl), signed.
bool CounterConditionMet(LONGLONG value, LONGLONG threshold, bool below);

// One sample: read the counter and, when it meets the threshold, print the
// counter line and trigger a dump (true). A sample that cannot be read is
// skipped, and said once per run (`unreadReported`).
bool TakeCounterSample(MonitorConfiguration& config, bool& unreadReported);

// "Counter: % 8I64d\n".
std::wstring FormatCounterLine(LONGLONG value);
