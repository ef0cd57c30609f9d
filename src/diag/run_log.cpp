#include "diag/run_log.h"

#include <cstdlib>
#include <cwchar>
#include <string>

#include "diag/format_text.h"
#include "diag/local_time.h"
#include "platform/heap_memory.h"

namespace {

FILE* g_RunLog = nullptr;

}  // namespace

bool ComposeRunLogPath(const wchar_t* folder, const SYSTEMTIME& local, wchar_t* buffer, size_t chars) {
    if (folder == nullptr) return false;
    std::wstring name = FormatText(L"\\Corvane_%02d%02d%02d_%02d%02d%02d.%03d.log", local.wYear, local.wMonth,
                                   local.wDay, local.wHour, local.wMinute, local.wSecond, local.wMilliseconds);
    size_t folderLength = wcslen(folder);
    // The name has 32 characters for a four-digit year, so with 1040 characters the longest folder
    // that fits has 1007.
    if (folderLength + name.size() + 1 > chars) return false;
    wmemcpy(buffer, folder, folderLength);
    wmemcpy(buffer + folderLength, name.c_str(), name.size() + 1);
    return true;
}

void OpenRunLog(bool logToFile, const wchar_t* dumpFolder, wchar_t*& runLogPath) {
    if (!logToFile) return;
    if (runLogPath == nullptr) {
        if (dumpFolder == nullptr || dumpFolder[0] == L'\0') return;
        wchar_t path[kRunLogPathChars];
        // A folder too long for the path buffer gets no run log.
        if (!ComposeRunLogPath(dumpFolder, LocalTimeNow(), path, kRunLogPathChars)) return;
        UniqueCMemory<wchar_t> stored(static_cast<wchar_t*>(calloc(kRunLogPathChars, sizeof(wchar_t))));
        if (!stored) return;
        wcscpy_s(stored.get(), kRunLogPathChars, path);
        runLogPath = stored.release();  // the caller's now
    }
    if (g_RunLog == nullptr) g_RunLog = _wfopen(runLogPath, L"a+");
}

void WriteRunLog(bool timestamp, const SYSTEMTIME& local, const wchar_t* format, va_list args) {
    if (g_RunLog == nullptr) return;
    if (timestamp) fputws(FormatText(L"[%02d:%02d:%02d] ", local.wHour, local.wMinute, local.wSecond).c_str(), g_RunLog);
    // Formatted again from the arguments, not taken from the console text.
    fputws(vFormatText(format, args).c_str(), g_RunLog);
    fflush(g_RunLog);
}

// Closes neither stream; the caller takes over the returned one.
FILE* SetRunLogStream(FILE* stream) {
    FILE* previous = g_RunLog;
    g_RunLog = stream;
    return previous;
}
