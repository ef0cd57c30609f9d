// The Debugger command of the AeDebug key: this program's path and the dump
// options of the run, followed by the platform's placeholders for the
// crashing process id, the event to signal and the JIT information address.
#pragma once

#include <windows.h>

#include <string>

struct MonitorConfiguration;

// Characters of the registry's Debugger buffer, terminator included: a
// command must be shorter than this to be installed.
constexpr size_t kDebuggerCommandChars = 2048;

// Builds the command for `programPath` from the dump options of `config`.
// osMajorVersion below 6 gives the old placeholders " %ld %ld 0".
std::wstring BuildDebuggerCommand(const MonitorConfiguration& config, const wchar_t* programPath,
                                  DWORD osMajorVersion);

// `path` in double quotes, as one command-line argument: trailing backslashes
// are doubled so they do not escape the closing quote, and percent signs are
// doubled because the platform formats the command with printf rules.
std::wstring QuoteCommandPath(const wchar_t* path);
