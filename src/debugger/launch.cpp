// Launching the target under the debugger (-x).
#include "debugger/launch.h"

#include "app/quit_state.h"

bool LaunchTargetProcess(MonitorConfiguration&) {
    RequestQuit(-1);
    return false;
}
