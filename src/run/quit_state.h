// The process-wide quit state that every thread watches, and the waits built
// on it. A wait returns WAIT_OBJECT_0 when a quit was requested, 128
// (kWaitRunOver) when the dump count is reached or the target exited,
// WAIT_TIMEOUT when nothing ended, or a failure code as it came.
#pragma once

#include <windows.h>

struct MonitorConfiguration;

constexpr DWORD kWaitRunOver = 128;

extern HANDLE g_QuitEvent;             // manual reset, never reset
extern volatile LONG g_QuitReason;     // last reason given to RequestQuit
extern volatile bool g_TargetExited;   // the target process has ended
extern volatile LONG g_LiveDumpRequests;
extern HANDLE g_DumpEngineReadyEvent;  // set when debug help is loaded
extern const wchar_t* const kProgramName;  // "Corvane"

LONG RequestQuit(LONG reason);
bool QuitRequested();
DWORD WaitForQuit(MonitorConfiguration& config, DWORD timeoutMs);
DWORD WaitForQuitOrHandle(MonitorConfiguration& config, HANDLE handle, DWORD timeoutMs);
int WaitForMonitors(MonitorConfiguration& config);

// Dump requests on their way in or out, for the end of the run. A thread
// outside the thread list that may still create a request (a GC-suspension
// timer) counts itself from before it decides until it is done; a request
// whose completion is signalled counts until its last reference is gone.
// Every change sets g_DumpRequestChanged (auto reset).
extern volatile LONG g_RequestsInCreation;
extern volatile LONG g_FinishingDumpRequests;
extern HANDLE g_DumpRequestChanged;
void BeginRequestCreation();
void EndRequestCreation();
void NoteDumpRequestChange();

// Waits until no request is being created and every request whose dump is
// complete has been released by its dump thread (counted as written or not),
// so that the requests still alive afterwards are the ones still writing.
void WaitForSettledDumpRequests();

// Waits at most `graceMs` for every dump request to be gone (none alive,
// none being created); returns at once when there is none.
void WaitForDumpRequestsToGo(DWORD graceMs);
