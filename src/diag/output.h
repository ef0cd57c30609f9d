// The one output channel: status and error lines from any thread, with an
// optional local-time prefix, to standard output, the file log, the run log
// and the debug-logger device. The plain print writes fixed texts straight
// to standard output.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <string>

// Offered with the channel: its callers format texts and take the time too.
#include "diag/format_text.h"
#include "diag/local_time.h"

// Initialises the output lock; the entry point calls it first.
void InitializeOutput();

// Formats, prints and returns the message (percent signs doubled in the
// returned text). quiet keeps it off standard output and the file log.
std::wstring pmwprintf(bool quiet, bool timestamp, const wchar_t* format, ...);
std::wstring vpmwprintf(bool quiet, bool timestamp, const wchar_t* format, va_list args);

// `text` with every "%" written as "%%".
std::wstring DoublePercentSigns(const std::wstring& text);

// Wide formatted print to standard output with the platform's rules
// ("%%" prints "%"); returns the number of characters or -1.
int PlainPrint(const wchar_t* format, ...);

// The progress line of an interactive console: one line, rewritten in
// place, that the next status line or plain print replaces. Nothing of it
// reaches files, pipes or the logs.
// True when standard output is a console (not a file or a pipe).
bool StandardOutputIsConsole();
// Shows `text` (no line end) as the progress line; nothing unless standard
// output is a console.
void ShowProgressLine(const std::wstring& text);
// Removes the progress line, if one is shown, and leaves the cursor at the
// start of its row.
void ClearProgressLine();

// Switches standard output to wide text (UTF-16 to files and pipes) for
// the rest of the run; the banner step does it once.
void UseWideTextOutput();
