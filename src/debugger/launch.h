// Launching the target under the debugger (-x), on the debugger thread.
#pragma once

struct MonitorConfiguration;

// Creates the target suspended under debugging; a target that cannot be
// created is tried as a packaged application. On success the target's id,
// process handle and main-thread handle are set, the banner is printed and
// NativeAttached is true; true is returned. Every other outcome has printed
// its messages and requested a quit; false is returned.
bool LaunchTargetProcess(MonitorConfiguration& config);
