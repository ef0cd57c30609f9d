// The run log: "<dump folder>\Corvane_YYYYMMDD_HHMMSS.mmm.log", opened with
// -log when the command line names a dump folder; every pmwprintf message is
// appended to it and flushed.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdio>

// Longest run log path, in characters with the terminator.
constexpr size_t kRunLogPathChars = 1040;

// Opens the run log (only when `logToFile`, -log): at `runLogPath` when it is
// set, else at a new name in `dumpFolder` (nothing without a folder), which
// is then stored in `runLogPath` (calloc, kRunLogPathChars, owned by the
// caller). Failures are silent.
void OpenRunLog(bool logToFile, const wchar_t* dumpFolder, wchar_t*& runLogPath);

// "<folder>\Corvane_%04d%02d%02d_%02d%02d%02d.%03d.log" of `local` into
// `buffer`; false, with `buffer` untouched, when it needs more than `chars`
// characters with the terminator.
bool ComposeRunLogPath(const wchar_t* folder, const SYSTEMTIME& local, wchar_t* buffer, size_t chars);

// Appends one message: "[hh:mm:ss] " first when `timestamp`, then `format`
// with the arguments; flushes. Does nothing without a run log. Callers hold
// the output lock.
void WriteRunLog(bool timestamp, const SYSTEMTIME& local, const wchar_t* format, va_list args);

// Replaces the run log stream and returns the previous one (tests).
FILE* SetRunLogStream(FILE* stream);
