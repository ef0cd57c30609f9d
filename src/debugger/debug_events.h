// Pieces of the debug-event dispatch (HandleDebugEvent, declared in
// debugger_thread.h): names and strings read from the target, the runtime
// kind of a module, and the termination grace period.
#pragma once

#include <windows.h>

#include <string>

#include "debugger/debugger_thread.h"

struct MonitorConfiguration;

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
