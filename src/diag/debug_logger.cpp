#include "diag/debug_logger.h"

#include <cstdio>

DebugLoggerCalls g_DebugLoggerCalls = {CreateFileW, DeviceIoControl, CloseHandle};

namespace {

HANDLE g_DebugLogger = INVALID_HANDLE_VALUE;

}  // namespace

int FormatDebugLoggerPayload(wchar_t* buffer, const wchar_t* format, va_list args) {
    constexpr size_t kMaxChars = kDebugLoggerChars - 1;
    va_list copy;
    va_copy(copy, args);
    // Writes at most kMaxChars characters; -1 when the text is longer.
    int length = _vsnwprintf(buffer, kMaxChars, format, copy);
    va_end(copy);
    if (length < 0 || static_cast<size_t>(length) > kMaxChars) {
        buffer[0] = L'\0';
        return -1;
    }
    buffer[length] = L'\0';
    return length;
}

void SendToDebugLogger(const wchar_t* format, va_list args) {
    if (g_DebugLogger == INVALID_HANDLE_VALUE) {
        g_DebugLogger = g_DebugLoggerCalls.Open(kDebugLoggerDevice, GENERIC_READ | GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (g_DebugLogger == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_BAD_DRIVER);
        return;
    }

    wchar_t payload[kDebugLoggerChars];
    int length = FormatDebugLoggerPayload(payload, format, args);
    if (length < 0) return;

    DWORD returned = 0;
    if (!g_DebugLoggerCalls.Control(g_DebugLogger, kDebugLoggerIoctl, payload,
                                    static_cast<DWORD>(length) * sizeof(wchar_t), nullptr, 0, &returned, nullptr)) {
        if (GetLastError() == ERROR_INVALID_PARAMETER) {
            SetLastError(ERROR_WRITE_FAULT);
        } else {
            ResetDebugLogger();
        }
    }
}

void ResetDebugLogger() {
    if (g_DebugLogger != INVALID_HANDLE_VALUE) g_DebugLoggerCalls.Close(g_DebugLogger);
    g_DebugLogger = INVALID_HANDLE_VALUE;
}
