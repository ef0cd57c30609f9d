// The banner, from the executable's version resource, once per run.
#pragma once

#include <windows.h>

#include <string>

// Prints the banner at most once per run; safe from any thread. The first
// call switches standard output to wide-text mode. `printedEvent` (the
// run's BannerPrintedEvent) is set once the step has run; a set event means
// the banner is out already.
void PrintBanner(HANDLE printedEvent);

// The five version-resource values the banner shows; empty when missing.
struct BannerText {
    std::wstring InternalName;
    std::wstring FileVersion;
    std::wstring FileDescription;
    std::wstring LegalCopyright;
    std::wstring CompanyName;
};

// Reads the values from the version resource of the file at `modulePath`,
// through its first translation. False when the file has no resource.
bool ReadBannerText(const wchar_t* modulePath, BannerText& text);

// "\n%s v%s - %s\n%s\n%s\n\n" with the values in the order above.
std::wstring FormatBanner(const BannerText& text);

// Whether any argument after the program name is -nobanner or /nobanner
// (any letter case).
bool HasNoBannerArgument(int argc, wchar_t* const* argv);
