// The monitor thread procedures. Each takes the configuration record and
// returns 0 after a normal stop, 0xFFFFFFFF when its set-up fails.
#pragma once

#include <windows.h>

DWORD WINAPI CPUThreadProc(LPVOID config);
DWORD WINAPI CommitThreadProc(LPVOID config);
DWORD WINAPI PerfCounterThreadProc(LPVOID config);
DWORD WINAPI HungWindowThreadProc(LPVOID config);
DWORD WINAPI TimedThreadProc(LPVOID config);
DWORD WINAPI ETWThreadProc(LPVOID config);
DWORD WINAPI ExternalQuitProc(LPVOID config);

// "Corvane-%u": the cancel event of a target process.
void FormatCancelEventName(wchar_t* buffer, size_t chars, DWORD processId);

// What the cancellation thread calls, with CTRL_C_EVENT, once its event is
// set: the entry point hands in its console control handler before the
// monitors start, so that a cancel stops the run exactly as Ctrl+C does.
// Until one is handed in, a set event only ends the thread.
void SetCancelStop(PHANDLER_ROUTINE stop);
