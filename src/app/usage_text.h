// The lines of the usage text: the synopsis, then either the reference
// sections or the examples, and their print. Each line is printed with one
// plain print, so "%%" stands for a percent sign.
#pragma once

#include <cstddef>

struct MonitorConfiguration;

struct UsageLines {
    const wchar_t* const* lines;
    size_t count;
};

UsageLines UsageSynopsis();
UsageLines UsageReference();
UsageLines UsageExamples();

// Prints the banner and the usage text (with examples: the example section
// instead of the reference sections). Returns -1.
int PrintUsage(MonitorConfiguration& config, bool withExamples);
