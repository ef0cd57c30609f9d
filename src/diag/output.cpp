#include "diag/output.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>

#include "diag/debug_logger.h"
#include "diag/file_log.h"
#include "diag/format_text.h"
#include "diag/local_time.h"
#include "diag/run_log.h"
#include "platform/critical_section.h"

namespace {

// Initialised once by InitializeOutput and never deleted: threads may print
// until the process ends.
CRITICAL_SECTION g_OutputLock;
bool g_OutputLockReady = false;

// Standard output is in wide-text mode (UTF-16 to files and pipes).
volatile bool g_WideTextOutput = false;

// Characters of the progress line now on the console (0: none shown).
// Written under the output lock; read without it only to skip the lock
// when no line is shown.
volatile LONG g_ProgressChars = 0;

// Blanks out the progress line and returns the cursor to the start of its
// row, so that the next text is written where the line was. Called with the
// output lock held.
void EraseProgressLineLocked() {
    if (g_ProgressChars == 0) return;
    std::wstring blank = L"\r";
    blank.append(static_cast<size_t>(g_ProgressChars), L' ');
    blank += L"\r";
    fputws(blank.c_str(), stdout);
    g_ProgressChars = 0;
}

// The runtime writes an unbuffered wide-text stream one character at a
// time, one system call each. To a file or a pipe the text goes out in one
// write of the descriptor instead, with the same bytes: its wide-text mode
// turns every "\n" into "\r\n" as the stream does. A console, and output
// before the switch to wide text, keep the stream.
int WriteStandardOutput(const std::wstring& text) {
    if (g_WideTextOutput && !StandardOutputIsConsole()) {
        if (text.empty()) return 0;
        return _write(_fileno(stdout), text.data(), static_cast<unsigned>(text.size() * sizeof(wchar_t))) < 0 ? -1 : 0;
    }
    return fputws(text.c_str(), stdout) == WEOF ? -1 : 0;
}

}  // namespace

std::wstring DoublePercentSigns(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        out.push_back(c);
        if (c == L'%') out.push_back(L'%');
    }
    return out;
}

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
    ScopedLock lock(g_OutputLock);

    // One local time for every prefix of this message.
    const SYSTEMTIME local = LocalTimeNow();

    std::wstring text;
    if (timestamp) text = FormatText(L"[%02d:%02d:%02d]", local.wHour, local.wMinute, local.wSecond);
    text += vFormatText(format, args);
    // Printing the result as a format reproduces the text.
    result = DoublePercentSigns(text);

    if (!quiet) {
        EraseProgressLineLocked();
        WriteStandardOutput(text);
        LogTrace(result);
    }

    WriteRunLog(timestamp, local, format, args);
    SendToDebugLogger(format, args);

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
    if (format == nullptr) return -1;
    va_list args;
    va_start(args, format);
    std::wstring text = vFormatText(format, args);
    va_end(args);
    // Under the lock, so that a progress redraw cannot land inside the text.
    InitializeOutput();
    ScopedLock lock(g_OutputLock);
    EraseProgressLineLocked();
    const bool written = WriteStandardOutput(text) >= 0;
    return written ? static_cast<int>(text.size()) : -1;
}

void UseWideTextOutput() {
    _setmode(_fileno(stdout), _O_WTEXT);
    g_WideTextOutput = true;
}

bool StandardOutputIsConsole() {
    // Decided once: the standard handle does not change during a run.
    static const bool console = [] {
        DWORD mode = 0;
        HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
        return output != nullptr && output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode) != FALSE;
    }();
    return console;
}

void ShowProgressLine(const std::wstring& text) {
    if (!StandardOutputIsConsole() || text.empty()) return;
    InitializeOutput();
    ScopedLock lock(g_OutputLock);
    // Written over the previous line; blanks cover what a longer one left.
    std::wstring line = L"\r" + text;
    const LONG length = static_cast<LONG>(text.size());
    if (g_ProgressChars > length) line.append(static_cast<size_t>(g_ProgressChars - length), L' ');
    fputws(line.c_str(), stdout);
    g_ProgressChars = length > g_ProgressChars ? length : g_ProgressChars;
}

void ClearProgressLine() {
    if (g_ProgressChars == 0) return;
    InitializeOutput();
    ScopedLock lock(g_OutputLock);
    EraseProgressLineLocked();
}
