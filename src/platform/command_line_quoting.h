// Writing an argument into a command line so that the platform's parser
// (CommandLineToArgvW, and the C runtime's argv) reads it back unchanged.
#pragma once

#include <string>

// An argument written so that the platform's command-line parser reads it
// back unchanged: as it is, or, when it is empty or holds a blank, a tab or
// a double quote, in double quotes, with its quotes escaped and the
// backslashes before a quote or before the closing quote doubled.
bool ArgumentNeedsQuotes(const wchar_t* argument);
std::wstring QuoteArgument(const wchar_t* argument);
