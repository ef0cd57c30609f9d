// The configuration summary printed before monitoring starts.
#pragma once

#include <windows.h>

#include <string>

struct MonitorConfiguration;

// Prints the summary (only when a trigger is configured) and sets
// SummaryPrintedEvent. False only when the step had already run.
bool PrintSummary(MonitorConfiguration& config);

// The summary text of a record and its target, exactly as printed (empty
// when no trigger is configured).
std::wstring RenderSummary(const MonitorConfiguration& config, const wchar_t* targetName, DWORD targetPid,
                           const wchar_t* targetImagePath);
