// The include/exclude filters (-f, -fx) of the debug-event triggers.
#pragma once

#include <windows.h>

struct MonitorConfiguration;

// True when text matches at least one include pattern and no exclude pattern.
bool MatchesFilters(const MonitorConfiguration& config, const wchar_t* text);
// Case-insensitive match where "*" matches any run of characters.
bool WildcardMatch(const wchar_t* text, const wchar_t* pattern);
