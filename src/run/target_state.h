// Process-wide state of the target process: who it is and the handles to it.
#pragma once

#include <windows.h>

constexpr size_t kTargetImagePathChars = 261;

extern DWORD g_TargetPid;              // 0 = none yet
extern const wchar_t* g_TargetName;    // argv pointer, or a heap copy once looked up
extern wchar_t* g_TargetImagePath;     // kTargetImagePathChars, or null
extern HANDLE g_TargetProcess;         // INVALID_HANDLE_VALUE when not open
extern HANDLE g_TargetMainThread;      // launched target's main thread

// True when g_TargetProcess holds an opened handle. INVALID_HANDLE_VALUE
// doubles as the current-process pseudo-handle: a target handle that was
// never opened must not reach a process call.
bool TargetProcessOpen();

// Closes g_TargetProcess once, at the end of the run, and marks it not open.
void CloseTargetProcess();
