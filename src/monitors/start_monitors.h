// Starting the monitor threads of the configuration, and the cancellation
// thread. Returns how many monitor threads were started (0 to 5).
#pragma once

struct MonitorConfiguration;

int StartMonitors(MonitorConfiguration& config);
