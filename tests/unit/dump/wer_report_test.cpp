// The report wrapper and its tables. The report calls go to Wine's own
// wer.dll, which accepts reports (and answers that reporting is disabled).
#include <gtest/gtest.h>

#include <string>

#include "dump/dump_size.h"
#include "dump/wer_report.h"

namespace {

using namespace corvane_platform;

TEST(WerTables, FileTypeOfEveryKind) {
    struct Case {
        int kind;
        DWORD plain;
    } cases[] = {
        {DumpSizeTriage, WerFileTypeOther},      {DumpSizeMini, WerFileTypeMinidump},
        {DumpSizeMiniPlus, WerFileTypeHeapdump}, {DumpSizeCustom, WerFileTypeHeapdump},
        {DumpSizeCallback, WerFileTypeHeapdump}, {DumpSizeFull, WerFileTypeHeapdump},
        {DumpSizeFullCompressed, WerFileTypeOther},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WerFileTypeForKind(c.kind, false), c.plain) << c.kind;
        // A reflected clone is always a minidump.
        EXPECT_EQ(WerFileTypeForKind(c.kind, true), static_cast<DWORD>(WerFileTypeMinidump)) << c.kind;
    }
}

TEST(WerTables, SubmitResultNames) {
    const wchar_t* expected[] = {nullptr,    L"Queued",    L"Uploaded",      L"Debug", L"Failed",
                                 L"Disabled", L"Cancelled", L"DisabledQueue", L"Async", L"CustomAction"};
    for (DWORD value = 0; value < 10; ++value) {
        const wchar_t* name = WerSubmitResultName(value);
        if (expected[value] == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            ASSERT_NE(name, nullptr) << value;
            EXPECT_STREQ(name, expected[value]);
        }
    }
    EXPECT_EQ(WerSubmitResultName(10), nullptr);
    EXPECT_EQ(WerSubmitResultName(0xFFFFFFFF), nullptr);
}

TEST(WerVersion, ImageWithoutVersionIsZeros) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);  // the test program has no version resource
    wchar_t text[24] = L"junk";
    WerApplicationVersion(self, text, 24);
    EXPECT_STREQ(text, L"0.0.0.0");
    WerApplicationVersion(nullptr, text, 24);
    EXPECT_STREQ(text, L"0.0.0.0");
    WerApplicationVersion(L"C:\\no\\such\\file.exe", text, 24);
    EXPECT_STREQ(text, L"0.0.0.0");
}

TEST(WerVersion, ImageWithVersionGivesItsFourParts) {
    wchar_t path[MAX_PATH] = {};
    GetSystemDirectoryW(path, MAX_PATH);
    std::wstring kernel = std::wstring(path) + L"\\kernel32.dll";
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(kernel.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::string block(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoW(kernel.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length));
    wchar_t expected[64] = {};
    _snwprintf(expected, 63, L"%u.%u.%u.%u", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
               HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));

    wchar_t text[24] = {};
    WerApplicationVersion(kernel.c_str(), text, 24);
    EXPECT_STREQ(text, expected);
    EXPECT_STRNE(text, L"0.0.0.0");
}

TEST(WerReport, LoadsWineLibrary) {
    EXPECT_EQ(WerLoadResult(), S_OK);
}

// Each string must fit its field with its terminator.
TEST(WerReport, CreateRefusesStringsThatDoNotFit) {
    const HRESULT tooLong = static_cast<HRESULT>(0x8007007A);
    struct Case {
        const char* what;
        size_t event, name, path;
        HRESULT result;
    } cases[] = {
        {"all fit", 63, 127, 259, S_OK},
        {"event type 64", 64, 10, 10, tooLong},
        {"application name 128", 10, 128, 10, tooLong},
        {"application path 260", 10, 10, 260, tooLong},
    };
    for (const Case& c : cases) {
        std::wstring event(c.event, L'e'), name(c.name, L'n'), path(c.path, L'p');
        CWerReport report;
        EXPECT_EQ(report.Create(0, event.c_str(), name.c_str(), path.c_str()), c.result) << c.what;
        if (c.result == S_OK) {
            const WerReportInformation& info = report.Information();
            EXPECT_EQ(info.dwSize, 2208u);
            EXPECT_EQ(info.hProcess, GetCurrentProcess());
            EXPECT_EQ(info.wzConsentKey, event);
            EXPECT_EQ(info.wzFriendlyEventName, event);
            EXPECT_EQ(info.wzApplicationName, name);
            EXPECT_EQ(info.wzApplicationPath, path);
            EXPECT_EQ(info.wzDescription, name);
            EXPECT_EQ(info.hwndParent, nullptr);
        }
    }
}

TEST(WerReport, ParametersFillSlotsTwoToNineOnly) {
    CWerReport report;
    ASSERT_EQ(report.Create(0, L"Corvane", L"app.exe", L""), S_OK);
    EXPECT_EQ(report.SetParameter(L"", L"value"), E_INVALIDARG);
    EXPECT_EQ(report.SetParameter(L"name", L""), E_INVALIDARG);
    EXPECT_EQ(report.SetParameter(nullptr, L"value"), E_INVALIDARG);
    EXPECT_EQ(report.SetParameter(L"name", nullptr), E_INVALIDARG);
    // Refused parameters take no slot: eight fit (2 to 9), the ninth does not.
    for (int i = 2; i <= 9; ++i) EXPECT_EQ(report.SetParameter(L"name", L"value"), S_OK) << i;
    EXPECT_EQ(report.SetParameter(L"name", L"value"), static_cast<HRESULT>(0x8007007A));
}

TEST(WerReport, SubmitStartsAsFailedAndTakesTheAnswer) {
    CWerReport report;
    EXPECT_EQ(report.SubmitResult(), static_cast<DWORD>(WerReportFailed));
    ASSERT_EQ(report.Create(1, L"Corvane", L"app.exe", L""), S_OK);
    ASSERT_EQ(report.Submit(), S_OK);
    EXPECT_EQ(report.SubmitResult(), static_cast<DWORD>(WerDisabled));  // Wine's answer
}

}  // namespace
