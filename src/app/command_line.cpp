// Command-line parsing and validation (work in progress).
#include "app/command_line.h"

#include "app/banner.h"
#include "app/configuration.h"

int ParseCommandLine(MonitorConfiguration& config, int argc, wchar_t** argv) { return PrintUsage(config, false); }

bool SetDumpPath(MonitorConfiguration& config, const wchar_t* path, bool fileNameAllowed) { return false; }

bool ParseNumber(const wchar_t* text, bool hexadecimal, DWORD& value) { return false; }

bool ParseNumber64(const wchar_t* text, bool hexadecimal, ULONG64& value) { return false; }
