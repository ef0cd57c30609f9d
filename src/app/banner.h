// The banner (from the executable's version resource, once per run) and the
// usage text.
#pragma once

struct MonitorConfiguration;

// Prints the banner at most once per run; safe from any thread. The first
// call switches standard output to wide-text mode.
void PrintBanner(MonitorConfiguration& config);

// Prints the banner and the usage text (with examples: the example section
// instead of the reference sections). Returns -1.
int PrintUsage(MonitorConfiguration& config, bool withExamples);
