// The banner: the program identified from its own version resource, once
// per run, from whichever thread prints first.
#include "diag/banner.h"

#include <windows.h>
#include <stdlib.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "diag/output.h"
#include "platform/critical_section.h"

namespace {

// Serialises the first banner step between threads: the first printer wins
// and the others wait until the banner is out before they print.
SRWLOCK g_BannerLock = SRWLOCK_INIT;

bool EventSet(HANDLE event) {
    return event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

bool IsNoBanner(const wchar_t* argument) {
    return argument != nullptr && (argument[0] == L'-' || argument[0] == L'/') &&
           _wcsicmp(argument + 1, L"nobanner") == 0;
}

// The arguments as the runtime split the command line for wmain, the ones
// the command-line parser reads. The shell's splitter would bring in the
// shell and user-interface libraries on every run for this one look.
bool CommandLineSuppressesBanner() {
    if (__wargv == nullptr) return false;
    return HasNoBannerArgument(__argc, __wargv);
}

}  // namespace

bool HasNoBannerArgument(int argc, wchar_t* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (IsNoBanner(argv[i])) return true;
    }
    return false;
}

bool ReadBannerText(const wchar_t* modulePath, BannerText& text) {
    text = BannerText{};
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(modulePath, &ignored);
    if (size == 0) return false;
    std::vector<BYTE> data(size);
    if (!GetFileVersionInfoW(modulePath, 0, size, data.data())) return false;

    struct Translation {
        WORD Language;
        WORD CodePage;
    };
    Translation* translation = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                        &length) ||
        translation == nullptr || length < sizeof(Translation)) {
        return false;
    }
    auto value = [&](const wchar_t* name) -> std::wstring {
        wchar_t query[128];
        _snwprintf(query, 128, L"\\StringFileInfo\\%04X%04X\\%s", translation->Language, translation->CodePage,
                   name);
        query[127] = L'\0';
        wchar_t* found = nullptr;
        UINT chars = 0;
        if (VerQueryValueW(data.data(), query, reinterpret_cast<void**>(&found), &chars) && found != nullptr) {
            return std::wstring(found);
        }
        return std::wstring();
    };
    text.InternalName = value(L"InternalName");
    text.FileVersion = value(L"FileVersion");
    text.FileDescription = value(L"FileDescription");
    text.LegalCopyright = value(L"LegalCopyright");
    text.CompanyName = value(L"CompanyName");
    return true;
}

std::wstring FormatBanner(const BannerText& text) {
    return L"\n" + text.InternalName + L" v" + text.FileVersion + L" - " + text.FileDescription + L"\n" +
           text.LegalCopyright + L"\n" + text.CompanyName + L"\n\n";
}

void PrintBanner(HANDLE printedEvent) {
    if (EventSet(printedEvent)) return;
    const ScopedExclusiveLock lock(g_BannerLock);
    if (!EventSet(printedEvent)) {
        bool suppressed = CommandLineSuppressesBanner();
        // Wide text from here on, whether or not the banner is shown.
        UseWideTextOutput();
        if (!suppressed) {
            wchar_t path[MAX_PATH + 1] = {};
            DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
            BannerText text;
            if (length > 0 && length < MAX_PATH) ReadBannerText(path, text);
            // Into a pipe the banner travels with the rest of the output;
            // otherwise it goes to standard error, off a redirected file.
            bool pipe = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_PIPE;
            FILE* stream = pipe ? stdout : stderr;
            fputws(FormatBanner(text).c_str(), stream);
            fflush(stream);
        }
        SetEvent(printedEvent);
    }
}
