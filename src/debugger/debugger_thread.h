// The debugger thread: opens (or launches) the target, attaches when a debug
// trigger needs it, reports ready, and runs the debug-event loop (the
// dispatch of one event is debug_events).
#pragma once

#include <windows.h>

struct MonitorConfiguration;

// 0 once the target is open; -2 when a quit was requested during set-up.
int StartDebuggerThread(MonitorConfiguration& config);
DWORD WINAPI DebuggerThreadProc(LPVOID config);
