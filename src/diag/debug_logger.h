// The debug-logger device of a separate monitoring tool
// ("\\.\Global\WendleDebugLogger"): opened on demand, sent each message by a
// device control, closed and reopened after a failed send. Callers hold the
// output lock.
#pragma once

#include <windows.h>

#include <cstdarg>

constexpr const wchar_t* kDebugLoggerDevice = L"\\\\.\\Global\\WendleDebugLogger";
constexpr DWORD kDebugLoggerIoctl = 0x95358204;  // type 0x9535, function 0x81, buffered, write access
// Payload buffer in characters; a message must be shorter to be sent.
constexpr size_t kDebugLoggerChars = 2048;

// Platform entry points used for the device; tests point them at fakes.
struct DebugLoggerCalls {
    HANDLE(WINAPI* Open)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    BOOL(WINAPI* Control)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI* Close)(HANDLE);
};
extern DebugLoggerCalls g_DebugLoggerCalls;

// Formats the payload into `buffer` (kDebugLoggerChars characters): the
// number of characters, or -1 when the text does not fit into
// kDebugLoggerChars - 1 characters or formatting fails.
int FormatDebugLoggerPayload(wchar_t* buffer, const wchar_t* format, va_list args);

// Sends one message (no time prefix, percent signs as formatted). Leaves the
// last error at ERROR_BAD_DRIVER when the device is absent and at
// ERROR_WRITE_FAULT when it rejected the message as an invalid parameter.
void SendToDebugLogger(const wchar_t* format, va_list args);

// Closes the device handle, if open, and makes the next message open it again.
void ResetDebugLogger();
