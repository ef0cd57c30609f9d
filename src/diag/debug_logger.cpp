/*
 * Sends each formatted message to a device over one lazily opened handle that all callers share. A
 * send opens the device if needed, formats into a stack buffer and issues the control call; a
 * failed open starts a pause, while a failed control can close the handle. The state has no lock
 * of its own, so callers must serialise their calls.
 */
#include "diag/debug_logger.h"

#include <cstdio>

DebugLoggerCalls g_DebugLoggerCalls = {CreateFileW, DeviceIoControl, CloseHandle, GetTickCount64};

namespace {

HANDLE g_DebugLogger = INVALID_HANDLE_VALUE;
// The clock reading of the last failed open; valid while g_OpenFailed.
bool g_OpenFailed = false;
ULONGLONG g_OpenFailedAt = 0;

// An absent device is asked again once the retry interval has passed.
bool OpenWanted() {
    if (!g_OpenFailed || g_DebugLoggerCalls.Now == nullptr) return true;
    // With a failure at 5000, opening resumes at 6000.
    return g_DebugLoggerCalls.Now() - g_OpenFailedAt >= kDebugLoggerRetryMs;
}

}  // namespace

int FormatDebugLoggerPayload(wchar_t* buffer, const wchar_t* format, va_list args) {
    constexpr size_t kMaxChars = kDebugLoggerChars - 1;
    // Formatting consumes the copy, so the caller's args stay usable.
    va_list copy;
    va_copy(copy, args);
    // Writes at most kMaxChars characters; -1 when the text is longer.
    int length = _vsnwprintf(buffer, kMaxChars, format, copy);
    va_end(copy);
    // Exactly 2047 characters fit but come back unterminated, hence the explicit terminator below.
    if (length < 0 || static_cast<size_t>(length) > kMaxChars) {
        buffer[0] = L'\0';
        return -1;
    }
    buffer[length] = L'\0';
    return length;
}

void SendToDebugLogger(const wchar_t* format, va_list args) {
    if (g_DebugLogger == INVALID_HANDLE_VALUE && OpenWanted()) {
        g_DebugLogger = g_DebugLoggerCalls.Open(kDebugLoggerDevice, GENERIC_READ | GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        g_OpenFailed = g_DebugLogger == INVALID_HANDLE_VALUE;
        if (g_OpenFailed && g_DebugLoggerCalls.Now != nullptr) g_OpenFailedAt = g_DebugLoggerCalls.Now();
    }
    if (g_DebugLogger == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_BAD_DRIVER);
        return;
    }

    wchar_t payload[kDebugLoggerChars];
    int length = FormatDebugLoggerPayload(payload, format, args);
    if (length < 0) return;

    DWORD returned = 0;
    // The size is in bytes without the terminator: 10 characters send 20.
    if (!g_DebugLoggerCalls.Control(g_DebugLogger, kDebugLoggerIoctl, payload,
                                    static_cast<DWORD>(length) * sizeof(wchar_t), nullptr, 0, &returned, nullptr)) {
        if (GetLastError() == ERROR_INVALID_PARAMETER) {
            SetLastError(ERROR_WRITE_FAULT);
        } else {
            // This also clears the failed-open mark, so the next message reopens at once.
            ResetDebugLogger();
        }
    }
}

void ResetDebugLogger() {
    if (g_DebugLogger != INVALID_HANDLE_VALUE) g_DebugLoggerCalls.Close(g_DebugLogger);
    g_DebugLogger = INVALID_HANDLE_VALUE;
    g_OpenFailed = false;
}
