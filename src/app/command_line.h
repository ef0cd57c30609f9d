// Command-line parsing and validation into the configuration record.
#pragma once

#include <windows.h>

struct MonitorConfiguration;

// 0 when the program may go on; -1 when usage or a refusal was printed, or
// -cancel was done. argv must outlive the run (fields point into it).
int ParseCommandLine(MonitorConfiguration& config, int argc, wchar_t** argv);

// Sets DumpFolder and DumpName from a path; false on failure.
bool SetDumpPath(MonitorConfiguration& config, const wchar_t* path, bool fileNameAllowed);

// Strict number readers: decimal digits only, or hexadecimal digits without
// prefix; an empty text is 0. The output is written only on success.
bool ParseNumber(const wchar_t* text, bool hexadecimal, DWORD& value);
bool ParseNumber64(const wchar_t* text, bool hexadecimal, ULONG64& value);
