// The debug-event dispatch (HandleDebugEvent) that every loop and callback
// hands its native events to, with the native attach and detach, and its
// pieces: names and strings read from the target, the runtime kind of a
// module, and the termination grace period.
#pragma once

#include <windows.h>

#include <string>

struct MonitorConfiguration;

enum class ClrKind { None, Desktop2, Desktop4, CoreClr };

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


// Runtime kind of a module by its file name (the part after the last
// backslash), without regard to case; None for every other module.
ClrKind ClrKindOfModule(const wchar_t* name);

// True when a process exit at `now` is past the grace period that started
// at `firstTick` (GetTickCount values, unsigned difference); a grace period
// of 0 never holds a dump back.
bool TerminationGraceElapsed(DWORD firstTick, DWORD now, DWORD gracePeriodMs);

// Name of a module at its load event, read from the target; the module's
// base name when the name cannot be read or is empty.
std::wstring ReadLoadedModuleName(HANDLE process, const LOAD_DLL_DEBUG_INFO& load);

// Base name of the module loaded at `base` in the target (empty when not found).
std::wstring ModuleBaseName(HANDLE process, PVOID base);

// Text of a debug string, read from the target; false when it cannot be read.
bool ReadDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info, std::wstring& text);

// A debug string (or a managed log message): its line, shown only with -l,
// and with -l a dump when it passes the filters.
void ReportDebugString(MonitorConfiguration& config, const wchar_t* text);
