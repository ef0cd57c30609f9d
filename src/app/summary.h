// The configuration summary printed before monitoring starts.
#pragma once

struct MonitorConfiguration;

// Prints the summary (only when a trigger is configured) and sets
// SummaryPrintedEvent. False only when the step had already run.
bool PrintSummary(MonitorConfiguration& config);
