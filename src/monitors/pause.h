// The pause after a dump, and the sampling loop of the monitors that judge
// each sample alone and wait -s seconds after a dump before they sample
// again (commit, performance counter, hung window, timed).
#pragma once

#include <windows.h>

#include "run/quit_state.h"

struct MonitorConfiguration;

// The monitors' clock: the time from one sample to the next, and how long
// one second of a pause (-s) lasts, which is also the slice in which a pause
// watches the end of the run. A run uses whole seconds; tests set
// milliseconds so that they do not wait on the wall clock.
struct MonitorPacing {
    DWORD SampleMs = 1000;
    DWORD SecondMs = 1000;
};

// seconds x the length of a second, saturating just below INFINITE so a
// huge -s value stays a long pause instead of wrapping around to a short one.
inline DWORD PauseMilliseconds(DWORD seconds, DWORD secondMs = 1000) {
    ULONG64 ms = static_cast<ULONG64>(seconds) * secondMs;
    return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// WaitForQuit over `seconds`, in slices of at most one second: the quit
// event ends it at once, and the target's exit or the dump count reached
// within a second (WaitForQuit checks those only before and after its
// wait). Returns what WaitForQuit returned last.
DWORD PauseAfterDump(MonitorConfiguration& config, DWORD seconds, const MonitorPacing& pacing = MonitorPacing());

// One sample period, then `sample()` once a period; when it returns true (it
// requested a dump) the pause of `seconds` follows before the next period.
// Returns at the first wait that does not time out.
template <typename Sample>
void RunSampleLoop(MonitorConfiguration& config, DWORD seconds, Sample sample,
                   const MonitorPacing& pacing = MonitorPacing()) {
    if (WaitForQuit(config, pacing.SampleMs) != WAIT_TIMEOUT) return;
    for (;;) {
        if (sample() && PauseAfterDump(config, seconds, pacing) != WAIT_TIMEOUT) return;
        if (WaitForQuit(config, pacing.SampleMs) != WAIT_TIMEOUT) return;
    }
}
