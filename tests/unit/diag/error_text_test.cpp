/*
 * Checks the text built for an error code, which comes out in two forms at once: one printed to
 * standard output and one left in the caller's string. The printed form has upper-case hexadecimal
 * with 0x and a signed decimal, the returned form lower-case hexadecimal without a prefix and an
 * unsigned decimal. SystemText asks the running system for the expected wording, so the tests hold
 * in any display language. Codes without a system text lead to the fallback made of the numbers
 * alone. StdoutCapture has to exist before the call under test, and its Finish gives what was
 * printed.
 */
#include <gtest/gtest.h>

#include <cwctype>
#include <string>

#include "../support/stdout_capture.h"
#include "diag/error_text.h"

namespace {

// What the system's message table says for `code`, trimmed; empty when it
// has no text.
std::wstring SystemText(DWORD code) {
    wchar_t buffer[1024] = {};
    // IGNORE_INSERTS is needed because no arguments are passed: a message with placeholders such
    // as %1 would otherwise make the call fail.
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer, 1024,
                       nullptr) == 0) {
        return std::wstring();
    }
    std::wstring text = buffer;
    while (!text.empty() && iswspace(text.back())) text.pop_back();
    return text;
}

}  // namespace

// An empty suffix still counts as a suffix and adds its own line end, which is why two line breaks
// close the text here and one closes it when the suffix is null.
TEST(FormatErrorText, SystemMessageWithCodeInBothForms) {
    const std::wstring text = SystemText(ERROR_ACCESS_DENIED);
    ASSERT_FALSE(text.empty());
    std::wstring result;
    StdoutCapture out;
    std::wstring& returned = FormatErrorText(result, ERROR_ACCESS_DENIED, L"", L"");
    EXPECT_EQ(out.Finish(), text + L" (0x00000005, 5)\n\n");
    // The returned reference is the caller's own string and not a second one.
    EXPECT_EQ(&returned, &result);
    EXPECT_EQ(result, text + L" (5, 5)\n\n");
}

TEST(FormatErrorText, TrailingLineBreakOfTheSystemTextIsRemoved) {
    std::wstring result;
    StdoutCapture out;
    FormatErrorText(result, ERROR_FILE_NOT_FOUND, nullptr, nullptr);
    std::wstring printed = out.Finish();
    EXPECT_EQ(printed, SystemText(ERROR_FILE_NOT_FOUND) + L" (0x00000002, 2)\n");
    // The first line break found is the last character, so none is left between the message and
    // the number.
    EXPECT_EQ(printed.find(L"\n"), printed.size() - 1);
    EXPECT_EQ(result, SystemText(ERROR_FILE_NOT_FOUND) + L" (2, 2)\n");
}

TEST(FormatErrorText, SuccessCodeHasItsSystemText) {
    std::wstring result;
    StdoutCapture out;
    FormatErrorText(result, 0, nullptr, nullptr);
    out.Finish();
    EXPECT_EQ(result, SystemText(0) + L" (0, 0)\n");
}

// As a signed value 0xE0001234 is 3758101044 - 4294967296 = -536866252, which is the printed
// number; the returned string has the unsigned one.
TEST(FormatErrorText, UnknownCodeGivesTheNumbers) {
    // A precondition: were there a system text for this code, the fallback would not be reached.
    ASSERT_TRUE(SystemText(0xE0001234).empty());
    struct Case {
        const wchar_t* prefix;
        const wchar_t* suffix;
        const wchar_t* printed;
        const wchar_t* returned;
    } cases[] = {
        {nullptr, nullptr, L"Error 0xE0001234 (-536866252)\n", L"Error e0001234(3758101044)\n"},
        {L"Dump failed: ", nullptr, L"Dump failed: Error 0xE0001234 (-536866252)\n",
         L"Dump failed: Error e0001234(3758101044)\n"},
        {L"", L"x", L"Error 0xE0001234 (-536866252)\nx\n", L"Error e0001234(3758101044)\nx\n"},
        {L"p ", L"", L"p Error 0xE0001234 (-536866252)\n\n", L"p Error e0001234(3758101044)\n\n"},
    };
    for (const Case& c : cases) {
        // Starts with old content to show that the result is replaced and not appended to.
        std::wstring result = L"old text";
        StdoutCapture out;
        FormatErrorText(result, 0xE0001234, c.prefix, c.suffix);
        EXPECT_EQ(out.Finish(), c.printed);
        EXPECT_EQ(result, c.returned);
    }
}

// The prefix is taken as it stands, with its own line break, while a line break is added after the
// suffix.
TEST(FormatErrorText, PrefixAndSuffixAroundTheSystemText) {
    const std::wstring text = SystemText(ERROR_ACCESS_DENIED);
    std::wstring result;
    StdoutCapture out;
    FormatErrorText(result, ERROR_ACCESS_DENIED, L"Error opening:\n", L"x");
    EXPECT_EQ(out.Finish(), L"Error opening:\n" + text + L" (0x00000005, 5)\nx\n");
    EXPECT_EQ(result, L"Error opening:\n" + text + L" (5, 5)\nx\n");
}

// A .NET runtime code without the runtime's message library falls back to
// the system's text or the numbers.
TEST(FormatErrorText, DotNetCodeWithoutRuntimeLibrary) {
    std::wstring result;
    StdoutCapture out;
    FormatErrorText(result, 0x80131534, nullptr, nullptr);
    out.Finish();
    const std::wstring text = SystemText(0x80131534);
    // Systems differ in whether their message table knows this code, so either outcome is
    // accepted.
    EXPECT_EQ(result, text.empty() ? L"Error 80131534(2148734260)\n" : text + L" (80131534, 2148734260)\n");
}

// The fifth argument turns off the printing but not the filling of the result.
TEST(FormatErrorText, QuietPrintsNothing) {
    std::wstring result;
    StdoutCapture out;
    FormatErrorText(result, 0xE0001234, nullptr, nullptr, true);
    EXPECT_EQ(out.Finish(), L"");
    EXPECT_EQ(result, L"Error e0001234(3758101044)\n");
}

TEST(PrintErrorText, PrintsTheLine) {
    StdoutCapture out;
    PrintErrorText(0xE0001234, L"Error loading callback library:\n");
    EXPECT_EQ(out.Finish(), L"Error loading callback library:\nError 0xE0001234 (-536866252)\n");
}

// The low 16 bits are kept under 0x80070000, so 0x12345 becomes 0x80072345. Zero stays success,
// and a value that is already a failure HRESULT passes through unchanged. The last case reads the
// thread's last error: 87 is 0x57.
TEST(HresultFromWin32, LowBitsUnderTheWin32Facility) {
    EXPECT_EQ(HresultFromWin32(5), static_cast<HRESULT>(0x80070005));
    EXPECT_EQ(HresultFromWin32(0x12345), static_cast<HRESULT>(0x80072345));
    EXPECT_EQ(HresultFromWin32(0), 0);
    EXPECT_EQ(HresultFromWin32(0x80004005), static_cast<HRESULT>(0x80004005));
    SetLastError(ERROR_INVALID_PARAMETER);
    EXPECT_EQ(LastErrorHresult(), static_cast<HRESULT>(0x80070057));
}

#ifdef CORVANE_FAKE_SYSTEMROOT
// The runtime's message library is found under %SystemRoot%; the test points
// SystemRoot at a folder holding a stand-in with one string.
TEST(FormatErrorText, DotNetCodeFromTheRuntimeMessageLibrary) {
    // The configured path is placed on drive Z: with its slashes turned into backslashes. It is
    // widened character by character, so it has to be plain ASCII.
    std::wstring root = L"Z:";
    for (const char* c = CORVANE_FAKE_SYSTEMROOT; *c; ++c) root.push_back(*c == '/' ? L'\\' : static_cast<wchar_t>(*c));
    wchar_t saved[MAX_PATH] = {};
    GetEnvironmentVariableW(L"SystemRoot", saved, MAX_PATH);
    ASSERT_TRUE(SetEnvironmentVariableW(L"SystemRoot", root.c_str()));

    std::wstring result;
    StdoutCapture out;
    FormatErrorText(result, 0x80131234, L"Managed: ", L"x");
    std::wstring printed = out.Finish();
    // A code the library has no string for goes on to the system's table.
    std::wstring fallback;
    StdoutCapture quiet;
    FormatErrorText(fallback, 0x80131999, nullptr, nullptr);
    quiet.Finish();
    // The environment belongs to the whole process, so it is put back before the checks and before
    // any later test runs.
    SetEnvironmentVariableW(L"SystemRoot", saved);

    EXPECT_EQ(printed, L"Managed: Error 0x80131234 (-2146233804): Fake runtime failure.\nx\n");
    EXPECT_EQ(result, L"Managed: Error 80131234(2148733492): Fake runtime failure.\nx\n");
    const std::wstring text = SystemText(0x80131999);
    EXPECT_EQ(fallback, text.empty() ? L"Error 80131999(2148735385)\n" : text + L" (80131999, 2148735385)\n");
}
#endif
