// The one output channel: status and error lines from any thread, with an
// optional local-time prefix, to standard output, the file log, the run log
// and the debug-logger device. The plain print writes fixed texts straight
// to standard output.
#pragma once

#include <cstdarg>
#include <string>

struct MonitorConfiguration;

// Initialises the output lock; the entry point calls it first.
void InitializeOutput();

// Formats, prints and returns the message (percent signs doubled in the
// returned text). quiet keeps it off standard output and the file log.
std::wstring pmwprintf(bool quiet, bool timestamp, const wchar_t* format, ...);
std::wstring vpmwprintf(bool quiet, bool timestamp, const wchar_t* format, va_list args);

// Standard wide formatted print to standard output ("%%" prints "%").
int PlainPrint(const wchar_t* format, ...);

// Opens the run log in the dump folder (only with -log); failures are silent.
void OpenRunLog(MonitorConfiguration& config);
