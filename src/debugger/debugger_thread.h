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

// Native debugging of the target by this thread: attach (kill-on-exit off)
// unless attached, detach if attached; config.NativeAttached follows.
void AttachNative(MonitorConfiguration& config);
void DetachFromTarget(MonitorConfiguration& config);
// The end of native debugging when the run is over: the events still queued
// for a target that has exited are handled (so its exit is reported), then
// the native debugger detaches, which also lets go of every event that
// arrived after the last wait.
void EndNativeDebugging(MonitorConfiguration& config);
// Handles one event and continues it at once. Debugging of the process ends
// with its exit event: there is nothing to detach from afterwards.
void HandleAndContinue(MonitorConfiguration& config, DEBUG_EVENT& event, ClrKind* clrKind);
