/*
 * Turns an error code into text by trying sources in order: the .NET message library for facility
 * 0x8013, then the system message table, then the bare number. The first that yields text prints
 * it through pmwprintf and builds the returned string separately, so the two differ in number
 * format. The HRESULT helpers stand apart and only convert codes.
 */
#include "diag/error_text.h"

#include <cwctype>

#include "diag/output.h"

HRESULT HresultFromWin32(DWORD error) {
    // 5 becomes 0x80070005, while 0x80070005 is negative as a LONG and passes unchanged, so
    // converting twice is harmless.
    if (static_cast<LONG>(error) <= 0) return static_cast<HRESULT>(error);
    return static_cast<HRESULT>(0x80070000u | (error & 0xFFFFu));
}

HRESULT LastErrorHresult() {
    return HresultFromWin32(GetLastError());
}

namespace {

void TrimTrailingSpace(std::wstring& text) {
    while (!text.empty() && iswspace(text.back())) text.pop_back();
}

std::wstring Hex(DWORD code) { return FormatText(L"%x", static_cast<unsigned>(code)); }

std::wstring Unsigned(DWORD code) { return FormatText(L"%u", static_cast<unsigned>(code)); }

// Text of a .NET runtime HRESULT (facility 0x8013) from the runtime's
// message library, which holds the text of 0x8013xxxx at string id
// 0x6000 + xxxx; false when the library, the string or the conversion is
// missing. The library stays loaded.
bool DotNetMessage(DWORD code, std::wstring& message) {
    static HMODULE library = nullptr;
    // A failed load leaves this null, so the next call tries both paths again.
    if (library == nullptr) {
        const wchar_t* candidates[] = {
            L"%SystemRoot%\\Microsoft.NET\\Framework\\v4.0.30319\\mscorrc.dll",
            L"%SystemRoot%\\Microsoft.NET\\Framework\\v2.0.50727\\mscorrc.dll",
        };
        for (const wchar_t* candidate : candidates) {
            wchar_t path[260] = {};
            DWORD n = ExpandEnvironmentStringsW(candidate, path, 260);
            // The count includes the terminator, so 260 still fits and a larger value means the
            // path was too long.
            if (n == 0 || n > 260) continue;
            library = LoadLibraryW(path);
            if (library) break;
        }
    }
    if (library == nullptr) return false;
    char text[1024] = {};
    // 0x80131500 looks up string 0x7500.
    if (LoadStringA(library, (code & 0xFFFF) + 0x6000, text, 1024) <= 0) return false;
    wchar_t wide[1024] = {};
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 1024) == 0) return false;
    message = wide;
    TrimTrailingSpace(message);
    return true;
}

}  // namespace

std::wstring& FormatErrorText(std::wstring& result, DWORD code, const wchar_t* prefix,
                              const wchar_t* suffix, bool quiet) {
    const wchar_t* pre = prefix ? prefix : L"";
    const wchar_t* suf = suffix ? suffix : L"";
    // Without a suffix the line feed is dropped too, so no blank line follows.
    const wchar_t* lineFeed = suffix ? L"\n" : L"";
    const LONG signedCode = static_cast<LONG>(code);

    result.clear();
    if ((code >> 16) == 0x8013) {
        std::wstring message;
        if (DotNetMessage(code, message)) {
            pmwprintf(quiet, false, L"%sError 0x%08X (%ld): %s\n%s%s", pre, code, signedCode,
                      message.c_str(), suf, lineFeed);
            result = std::wstring(pre) + L"Error " + Hex(code) + L"(" + Unsigned(code) + L"): " + message + L"\n";
            if (suffix) result += std::wstring(suffix) + L"\n";
            return result;
        }
    }

    // Also reached when the .NET lookup failed.
    wchar_t buffer[1024] = {};
    // No insert arguments are passed, so placeholders such as %1 must be left as they are.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             buffer, 1024, nullptr);
    std::wstring message = n > 0 ? std::wstring(buffer) : std::wstring();
    // System messages end in a line break, which would split the number from the text.
    TrimTrailingSpace(message);
    if (!message.empty()) {
        // For 0x80070005 this prints -2147024891, while the result carries 2147942405.
        pmwprintf(quiet, false, L"%s%s (0x%08X, %ld)\n%s%s", pre, message.c_str(), code, signedCode, suf, lineFeed);
        result = std::wstring(pre) + message + L" (" + Hex(code) + L", " + Unsigned(code) + L")\n";
        if (suffix) result += std::wstring(suffix) + L"\n";
        return result;
    }

    pmwprintf(quiet, false, L"%sError 0x%08X (%ld)\n%s%s", pre, code, signedCode, suf, lineFeed);
    result = std::wstring(pre) + L"Error " + Hex(code) + L"(" + Unsigned(code) + L")\n";
    if (suffix) result += std::wstring(suffix) + L"\n";
    return result;
}

void PrintErrorText(DWORD code, const wchar_t* prefix, const wchar_t* suffix) {
    std::wstring ignored;
    FormatErrorText(ignored, code, prefix, suffix, false);
}
