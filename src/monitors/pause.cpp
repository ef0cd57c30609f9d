// PauseAfterDump: the monitors' pause of -s seconds, watching the end of
// the run every second.
#include "monitors/pause.h"

#include "run/quit_state.h"

DWORD PauseAfterDump(MonitorConfiguration& config, DWORD seconds, const MonitorPacing& pacing) {
    const DWORD second = pacing.SecondMs ? pacing.SecondMs : 1;
    DWORD remaining = PauseMilliseconds(seconds, second);
    for (;;) {
        DWORD slice = remaining < second ? remaining : second;
        DWORD result = WaitForQuit(config, slice);
        remaining -= slice;
        if (result != WAIT_TIMEOUT || remaining == 0) return result;
    }
}
