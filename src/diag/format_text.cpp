#include "diag/format_text.h"

#include <cstdio>
#include <cwchar>
#include <vector>

// The C++ runtime headers switch wprintf, swprintf and fwprintf to the C99
// rules (%s a narrow string); the underscore functions of msvcrt keep the
// platform's rules, so all formatting goes through them.
std::wstring vFormatText(const wchar_t* format, va_list args) {
    if (format == nullptr) return std::wstring();
    va_list measure;
    va_copy(measure, args);
    int length = _vscwprintf(format, measure);
    va_end(measure);
    if (length <= 0) return std::wstring();
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1);
    va_list copy;
    va_copy(copy, args);
    int written = _vsnwprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    if (written < 0) return std::wstring();
    return std::wstring(buffer.data(), static_cast<size_t>(written));
}

std::wstring FormatText(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring text = vFormatText(format, args);
    va_end(args);
    return text;
}
