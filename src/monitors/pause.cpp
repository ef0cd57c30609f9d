// PauseAfterDump: the monitors' pause of -s seconds, watching the end of
// the run every second.
#include "monitors/pause.h"

#include "run/quit_state.h"

DWORD PauseAfterDump(MonitorConfiguration& config, DWORD seconds) {
    DWORD remaining = PauseMilliseconds(seconds);
    for (;;) {
        DWORD slice = remaining < 1000 ? remaining : 1000;
        DWORD result = WaitForQuit(config, slice);
        remaining -= slice;
        if (result != WAIT_TIMEOUT || remaining == 0) return result;
    }
}
