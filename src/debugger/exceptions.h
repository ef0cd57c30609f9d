// Exception events of the native debugger: the initial and repeated
// breakpoint bookkeeping, exception names, and what each exception event
// prints, dumps and continues with.
#pragma once

#include <windows.h>

#include <string>

struct MonitorConfiguration;

// Process-wide state that recognises the loader's initial breakpoint and
// breakpoints that repeat at one address.
struct BreakpointBookkeeping {
    bool InitialPending = true;
    int RepeatCount = 0;            // consecutive first-chance hits at Address
    bool LastSecondChance = false;  // the last breakpoint was second chance
    ULONG_PTR Address = 0;          // remembered breakpoint address, 0 = none
};

// The one bookkeeping of the debugger thread.
BreakpointBookkeeping& ExceptionBookkeeping();

// Repeat count 0, second-chance flag false, address forgotten; the initial
// breakpoint flag stays as it is.
void ResetBookkeeping(BreakpointBookkeeping& state);

// Runs the bookkeeping for one event before it is dispatched. True when the
// event is answered at once with DBG_CONTINUE (nothing printed, no dump).
bool BookkeepingAnswers(BreakpointBookkeeping& state, const DEBUG_EVENT& event);

// What an exception event does, decided from plain values.
struct ExceptionFacts {
    DWORD Code = 0;
    bool FirstChance = true;
    ULONG_PTR Address = 0;
    int ExceptionMode = 0;
    bool IgnoreBreakpoints = true;
    bool ManagedAttached = false;
};

struct ExceptionAction {
    DWORD ContinueStatus = DBG_CONTINUE;
    bool Print = false;      // "Exception: ..." or "Unhandled: ..." line (the name is looked up)
    bool Quiet = false;      // the line stays off the console
    bool Unhandled = false;  // second chance: mode 2, no termination dump, unhandled dump
    bool Dump = false;       // create a dump request
    bool Filtered = false;   // dump only when the filter text passes the filters
};

// Updates the bookkeeping for the exception (after BookkeepingAnswers said
// no) and returns what to do.
ExceptionAction DecideException(BreakpointBookkeeping& state, const ExceptionFacts& facts);

// Name of the event's exception; for 0xE06D7363 the thrown type's decorated
// name read from the target through `process`, else ".msc".
std::wstring GetExceptionName(HANDLE process, const EXCEPTION_RECORD& record);

// "%08X%s": the text the include/exclude filters see for an exception.
std::wstring ExceptionFilterText(DWORD code, const wchar_t* name);

// The exception branch of HandleDebugEvent: prints, dumps, and returns the
// continue status.
DWORD HandleExceptionEvent(const DEBUG_EVENT& event, MonitorConfiguration& config);
