// The lines of the usage text: the synopsis, then either the reference
// sections or the examples. Each line is printed with one plain print, so
// "%%" stands for a percent sign.
#pragma once

#include <cstddef>

struct UsageLines {
    const wchar_t* const* lines;
    size_t count;
};

UsageLines UsageSynopsis();
UsageLines UsageReference();
UsageLines UsageExamples();
