#include "platform/command_line_quoting.h"

#include <cwchar>

bool ArgumentNeedsQuotes(const wchar_t* argument) {
    return argument[0] == L'\0' || wcspbrk(argument, L" \t\"") != nullptr;
}

std::wstring QuoteArgument(const wchar_t* argument) {
    if (!ArgumentNeedsQuotes(argument)) return argument;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (const wchar_t* c = argument; *c != L'\0'; ++c) {
        if (*c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        quoted.append(*c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += *c;
    }
    // ... and so are those before the closing quote.
    quoted.append(2 * backslashes, L'\\');
    quoted += L'"';
    return quoted;
}
