// Wide formatting with the platform's rules (%s is a wide string, %I64d
// works), whatever the C++ runtime did to wprintf and swprintf.
#pragma once

#include <cstdarg>
#include <string>

std::wstring FormatText(const wchar_t* format, ...);
std::wstring vFormatText(const wchar_t* format, va_list args);
