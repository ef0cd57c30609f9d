// The debug-logger device of a separate monitoring tool
// ("\\.\Global\WendleDebugLogger"): opened on demand and kept open while
// sends succeed, sent each message by a device control, closed and reopened
// after a failed send; a failed open is tried again only after
// kDebugLoggerRetryMs. Callers hold the output lock.
#pragma once

#include <windows.h>

#include <cstdarg>

constexpr const wchar_t* kDebugLoggerDevice = L"\\\\.\\Global\\WendleDebugLogger";
constexpr DWORD kDebugLoggerIoctl = 0x95358204;  // type 0x9535, function 0x81, buffered, write access
// Payload buffer in characters; a message must be shorter to be sent.
constexpr size_t kDebugLoggerChars = 2048;

// After a failed open the device is not asked again for this long: while
// the monitoring tool is not running (the normal case) a burst of messages
// costs one failed open, and a device that appears is used within a second.
constexpr ULONGLONG kDebugLoggerRetryMs = 1000;

// Platform entry points used for the device; tests point them at fakes.
// Now is the clock of the retry interval; without one every message tries
// to open an absent device.
struct DebugLoggerCalls {
    HANDLE(WINAPI* Open)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    BOOL(WINAPI* Control)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI* Close)(HANDLE);
    ULONGLONG(WINAPI* Now)();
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

// Closes the device handle, if open, and makes the next message open it
// again (also within the retry interval of a failed open).
void ResetDebugLogger();
