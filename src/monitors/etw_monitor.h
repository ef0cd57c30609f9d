// The .NET GC-suspension monitor over Event Tracing for Windows: a real-time
// session "Corvane_ETW_TraceSession" with the .NET runtime provider, a trace
// thread that receives its events, and one timer thread per suspension of
// the execution engine that requests a dump when the suspension outlasts
// -net_gc_suspend milliseconds. ETWThreadProc is declared in
// monitor_threads.h.
#pragma once

#include <windows.h>
#include <evntcons.h>
#include <evntrace.h>

#include <cstddef>

struct MonitorConfiguration;

// {e13c0d23-ccbc-4e12-931b-d9cc2eee27e4}
extern const GUID kDotNetRuntimeProvider;
extern const wchar_t* const kEtwSessionName;  // "Corvane_ETW_TraceSession"

constexpr USHORT kGcSuspendBeginEventId = 9;
constexpr USHORT kGcSuspendEndEventId = 8;
constexpr UCHAR kGcProviderLevel = 5;             // verbose
constexpr ULONGLONG kGcProviderKeywords = 0x1;     // garbage collection
constexpr size_t kTracePropertiesBytes = 172;      // the structure and the session name
constexpr ULONG kTraceLoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);

// Zeroes `block` (kTracePropertiesBytes) and fills the session properties:
// buffer size, QPC time stamps, traced-GUID flag, real-time mode and the
// session name after the structure.
void BuildTraceProperties(BYTE* block);

// What an event means for the suspension timing.
enum class GcEventKind { Other, SuspendBegin, SuspendEnd };

// Begin or end of an execution-engine suspension of `targetPid`, judged by
// the provider id, the event id and the header's process id.
GcEventKind ClassifyGcEvent(const EVENT_RECORD& record, DWORD targetPid);

// The ETW calls, kept in one table so that tests can stand in for them.
struct EtwEntryPoints {
    decltype(&::StartTraceW) StartTrace;
    decltype(&::EnableTraceEx2) EnableTrace;
    decltype(&::ControlTraceW) ControlTrace;
    decltype(&::OpenTraceW) OpenTrace;
    decltype(&::ProcessTrace) ProcessTrace;
    decltype(&::CloseTrace) CloseTrace;
};
EtwEntryPoints& EtwApi();

// What the timer thread does when a suspension outlasts the threshold:
// create a dump request and call TriggerGcSuspension. Tests replace it.
using GcSuspensionDumpFn = void (*)(MonitorConfiguration& config, int thresholdMs);
extern GcSuspensionDumpFn g_GcSuspensionDump;
void RequestGcSuspensionDump(MonitorConfiguration& config, int thresholdMs);

// The record callback of the trace; UserContext is the configuration.
void WINAPI EventRecordCallback(PEVENT_RECORD record);

// The trace thread: session, provider, trace, ProcessTrace until the trace is
// closed. 0 after a normal end, 1 after a set-up failure.
DWORD WINAPI ETWTraceThread(LPVOID config);

// Ends the timing of a suspension in progress (as if it had completed) and
// waits for its timer thread. The trace thread calls it at its end.
void FinishGcSuspensionTiming();

// Forgets the state of an earlier run (trace handle, stop request); for
// tests that run the monitor more than once in one process.
void ResetEtwMonitorState();
