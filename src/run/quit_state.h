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
