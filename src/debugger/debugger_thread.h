// The debugger thread: opens (or launches) the target, attaches when a debug
// trigger needs it, reports ready, and runs the debug-event loop.
#pragma once

#include <windows.h>

struct MonitorConfiguration;

enum class ClrKind { None, Desktop2, Desktop4, CoreClr };

// 0 once the target is open; -2 when a quit was requested during set-up.
int StartDebuggerThread(MonitorConfiguration& config);
DWORD WINAPI DebuggerThreadProc(LPVOID config);
// Handles one debug event and returns the continue status. With a null
// event it only resets the exception bookkeeping.
DWORD HandleDebugEvent(DEBUG_EVENT* event, MonitorConfiguration* config, ClrKind* clrKind);
