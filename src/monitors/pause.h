// The pause after a dump, and the sampling loop of the monitors that judge
// each sample alone and wait -s seconds after a dump before they sample
// again (commit, performance counter, hung window, timed).
#pragma once

#include <windows.h>

#include "run/quit_state.h"

struct MonitorConfiguration;

// seconds x 1000, saturating just below INFINITE so a huge -s value stays a
// long pause instead of wrapping around to a short one.
inline DWORD PauseMilliseconds(DWORD seconds) {
    ULONG64 ms = static_cast<ULONG64>(seconds) * 1000;
    return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// WaitForQuit over `seconds`, in slices of at most one second: the quit
// event ends it at once, and the target's exit or the dump count reached
// within a second (WaitForQuit checks those only before and after its
// wait). Returns what WaitForQuit returned last.
DWORD PauseAfterDump(MonitorConfiguration& config, DWORD seconds);

// One second, then `sample()` once a second; when it returns true (it
// requested a dump) the pause of `seconds` follows before the next second.
// Returns at the first wait that does not time out.
template <typename Sample>
void RunSampleLoop(MonitorConfiguration& config, DWORD seconds, Sample sample) {
    if (WaitForQuit(config, 1000) != WAIT_TIMEOUT) return;
    for (;;) {
        if (sample() && PauseAfterDump(config, seconds) != WAIT_TIMEOUT) return;
        if (WaitForQuit(config, 1000) != WAIT_TIMEOUT) return;
    }
}
