#include "diag/output.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "app/configuration.h"
#include "diag/file_log.h"

namespace {

CRITICAL_SECTION g_OutputLock;
bool g_OutputLockReady = false;
HANDLE g_DebugLogger = INVALID_HANDLE_VALUE;
FILE* g_RunLog = nullptr;

constexpr const wchar_t* kDebugLoggerDevice = L"\\\\.\\Global\\WendleDebugLogger";
constexpr DWORD kDebugLoggerIoctl = 0x95358204;
constexpr size_t kDeviceChars = 2048;

std::wstring FormatV(const wchar_t* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    int length = _vscwprintf(format, measure);
    va_end(measure);
    if (length < 0) return std::wstring();
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1);
    va_list copy;
    va_copy(copy, args);
    _vsnwprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    buffer[static_cast<size_t>(length)] = L'\0';
    return std::wstring(buffer.data(), static_cast<size_t>(length));
}

std::wstring DoublePercents(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        out.push_back(c);
        if (c == L'%') out.push_back(L'%');
    }
    return out;
}

void SendToDebugLogger(const wchar_t* format, va_list args) {
    if (g_DebugLogger == INVALID_HANDLE_VALUE) {
        g_DebugLogger = CreateFileW(kDebugLoggerDevice, GENERIC_READ | GENERIC_WRITE, 7, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (g_DebugLogger == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_BAD_DRIVER);
        return;
    }
    wchar_t payload[kDeviceChars];
    va_list copy;
    va_copy(copy, args);
    int length = _vsnwprintf(payload, kDeviceChars - 1, format, copy);
    va_end(copy);
    if (length < 0 || static_cast<size_t>(length) >= kDeviceChars - 1 + 1) return;
    // _vsnwprintf returns -1 when the text does not fit into 2047 characters.
    payload[length] = L'\0';
    DWORD returned = 0;
    if (!DeviceIoControl(g_DebugLogger, kDebugLoggerIoctl, payload, static_cast<DWORD>(length) * 2, nullptr, 0,
                         &returned, nullptr)) {
        if (GetLastError() == ERROR_INVALID_PARAMETER) {
            SetLastError(ERROR_WRITE_FAULT);
        } else {
            CloseHandle(g_DebugLogger);
            g_DebugLogger = INVALID_HANDLE_VALUE;
        }
    }
}

}  // namespace

void InitializeOutput() {
    if (!g_OutputLockReady) {
        InitializeCriticalSection(&g_OutputLock);
        g_OutputLockReady = true;
    }
}

std::wstring vpmwprintf(bool quiet, bool timestamp, const wchar_t* format, va_list args) {
    std::wstring result;
    if (format == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return result;
    }
    InitializeOutput();
    EnterCriticalSection(&g_OutputLock);

    SYSTEMTIME utc, local;
    GetSystemTime(&utc);
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;

    if (timestamp) {
        wchar_t prefix[16];
        swprintf(prefix, 16, L"[%02d:%02d:%02d]", local.wHour, local.wMinute, local.wSecond);
        result = prefix;
    }
    result += FormatV(format, args);
    result = DoublePercents(result);

    if (!quiet) {
        wprintf(result.c_str());
        LogTrace(result);
    }

    if (g_RunLog) {
        if (timestamp) fwprintf(g_RunLog, L"[%02d:%02d:%02d] ", local.wHour, local.wMinute, local.wSecond);
        va_list copy;
        va_copy(copy, args);
        vfwprintf(g_RunLog, format, copy);
        va_end(copy);
        fflush(g_RunLog);
    }

    SendToDebugLogger(format, args);

    LeaveCriticalSection(&g_OutputLock);
    return result;
}

std::wstring pmwprintf(bool quiet, bool timestamp, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring result = vpmwprintf(quiet, timestamp, format, args);
    va_end(args);
    return result;
}

int PlainPrint(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vwprintf(format, args);
    va_end(args);
    return n;
}

void OpenRunLog(MonitorConfiguration& config) {
    if (!config.LogToFile) return;
    if (config.RunLogPath == nullptr) {
        if (config.DumpFolder == nullptr || config.DumpFolder[0] == L'\0') return;
        SYSTEMTIME utc, local;
        GetSystemTime(&utc);
        if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
        wchar_t name[64];
        swprintf(name, 64, L"\\Corvane_%02d%02d%02d_%02d%02d%02d.%03d.log", local.wYear, local.wMonth, local.wDay,
                 local.wHour, local.wMinute, local.wSecond, local.wMilliseconds);
        if (wcslen(config.DumpFolder) + wcslen(name) >= kRunLogPathChars) return;
        config.RunLogPath = static_cast<wchar_t*>(calloc(kRunLogPathChars, sizeof(wchar_t)));
        if (config.RunLogPath == nullptr) return;
        wcscpy_s(config.RunLogPath, kRunLogPathChars, config.DumpFolder);
        wcscat_s(config.RunLogPath, kRunLogPathChars, name);
    }
    if (g_RunLog == nullptr) g_RunLog = _wfopen(config.RunLogPath, L"a+");
}
