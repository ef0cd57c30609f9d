// One file-log entry for a platform call that failed: where it was made,
// the call's name and the code it gave. Nothing reaches the console.
#pragma once

#include <windows.h>

#include <string>

// "Failed: <where>: calling <call>: <code>": a Win32 error in decimal, as
// GetLastError gives it.
std::string FailedCallText(const char* where, const char* call, DWORD error);
// The same with an HRESULT or NTSTATUS, in hexadecimal (0x%08X).
std::string FailedCallText(const char* where, const char* call, HRESULT status);

// Writes the text above as one Trace entry of the file log (-log).
void LogFailedCall(const char* where, const char* call, DWORD error);
void LogFailedCall(const char* where, const char* call, HRESULT status);
