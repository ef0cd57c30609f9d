// Banner pieces and the usage text: the format, the -nobanner test, the
// version resource of the built program, and the usage lines themselves
// (percent signs escaped, the examples parse as real command lines).
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "../support/stdout_capture.h"
#include "app/command_line.h"
#include "app/usage_text.h"
#include "diag/banner.h"
#include "run/configuration.h"
#include "run/target_state.h"

namespace {

std::vector<std::wstring> Lines(UsageLines lines) {
    return std::vector<std::wstring>(lines.lines, lines.lines + lines.count);
}

// What one plain print of the line shows: "%%" is a percent sign.
std::wstring Printed(const std::wstring& line) {
    std::wstring out;
    for (size_t i = 0; i < line.size(); ++i) {
        out.push_back(line[i]);
        if (line[i] == L'%' && i + 1 < line.size() && line[i + 1] == L'%') ++i;
    }
    return out;
}

TEST(Banner, FormatOfTheFiveValues) {
    BannerText text{L"Corvane", L"1.0", L"Process dump utility", L"Copyright (C) x", L"Corvane Project"};
    EXPECT_EQ(FormatBanner(text),
              L"\nCorvane v1.0 - Process dump utility\nCopyright (C) x\nCorvane Project\n\n");
    EXPECT_EQ(FormatBanner(BannerText{}), L"\n v - \n\n\n\n");
}

TEST(Banner, NoBannerArgumentInEitherFormAndAnyCase) {
    struct Case {
        std::vector<const wchar_t*> args;
        bool suppressed;
    } cases[] = {
        {{L"corvane.exe", L"-nobanner"}, true},
        {{L"corvane.exe", L"app", L"/NoBanner"}, true},
        {{L"-nobanner"}, false},  // the program name itself does not count
        {{L"corvane.exe", L"--nobanner"}, false},
        {{L"corvane.exe", L"nobanner"}, false},
        {{L"corvane.exe", L"-nobanners"}, false},
    };
    for (auto& c : cases) {
        std::vector<wchar_t*> argv;
        for (const wchar_t* a : c.args) argv.push_back(const_cast<wchar_t*>(a));
        EXPECT_EQ(HasNoBannerArgument(static_cast<int>(argv.size()), argv.data()), c.suppressed);
    }
}

TEST(Banner, VersionResourceOfTheProgram) {
    // The unit tests live in <build>/tests; the program in <build>.
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path = self;
    path = path.substr(0, path.find_last_of(L'\\'));
    path = path.substr(0, path.find_last_of(L'\\')) + L"\\corvane.exe";
    ASSERT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << "corvane.exe not built";
    BannerText text;
    ASSERT_TRUE(ReadBannerText(path.c_str(), text));
    EXPECT_EQ(text.InternalName, L"Corvane");
    EXPECT_EQ(text.FileVersion, L"1.0");
    EXPECT_FALSE(text.FileDescription.empty());
    EXPECT_FALSE(text.LegalCopyright.empty());
    EXPECT_FALSE(text.CompanyName.empty());
    EXPECT_FALSE(ReadBannerText(self, text));  // the test program has no resource
}

TEST(Banner, PrintedOnceThenTheEventIsSet) {
    MonitorConfiguration config;
    InitializeConfiguration(config);
    SetEvent(config.BannerPrintedEvent);
    StdoutCapture capture;
    PrintBanner(config.BannerPrintedEvent);  // already printed: nothing, and no mode switch
    EXPECT_EQ(capture.Finish(), L"");
}

TEST(Usage, EveryPercentSignIsEscaped) {
    for (auto section : {UsageSynopsis(), UsageReference(), UsageExamples()}) {
        for (const std::wstring& line : Lines(section)) {
            for (size_t i = 0; i < line.size(); ++i) {
                if (line[i] != L'%') continue;
                ASSERT_TRUE(i + 1 < line.size() && line[i + 1] == L'%') << std::string(line.begin(), line.end());
                ++i;
            }
        }
    }
}

TEST(Usage, SectionsBeginAndEndAsPrinted) {
    auto synopsis = Lines(UsageSynopsis());
    auto reference = Lines(UsageReference());
    // The -upload and -keep lines of both synopses and of the reference are the only additions.
    ASSERT_EQ(synopsis.size(), 41u + 2u + 2u);
    EXPECT_EQ(synopsis.front(), L"Monitors a process and writes a dump file when the process exceeds the\n");
    EXPECT_EQ(synopsis.back(), L"\n");
    ASSERT_EQ(reference.size(), 111u + 3u + 3u);
    EXPECT_EQ(reference.front(), L"Dump Types:\n");
    EXPECT_EQ(reference[reference.size() - 2], L"   Use -? -e to see example command lines.\n");
    EXPECT_EQ(Printed(reference[10]), L"           - Significantly reduces capture time and file size (80%+).\n");
}

TEST(Usage, ExamplesHaveTheBlockLayout) {
    auto examples = Lines(UsageExamples());
    const std::wstring rule = std::wstring(79, L'-') + L"\n";
    ASSERT_GE(examples.size(), 4u);
    EXPECT_EQ(examples[0], L"Examples:\n");
    EXPECT_EQ(examples[1], L"\n");
    EXPECT_EQ(examples[examples.size() - 2], rule);
    EXPECT_EQ(examples.back(), L"\n");
    int commands = 0;
    for (size_t i = 0; i < examples.size(); ++i) {
        const std::wstring& line = examples[i];
        if (line.find(L"C:\\>") == std::wstring::npos) continue;
        ++commands;
        EXPECT_EQ(line.rfind(L"    C:\\>corvane ", 0), 0u) << i;
        ASSERT_GT(i, 0u);
        // The line before is the end of the description: it ends with a colon.
        const std::wstring& before = examples[i - 1];
        EXPECT_GE(before.size(), 2u);
        EXPECT_EQ(before.substr(before.size() - 2), L":\n") << i;
        EXPECT_EQ(examples[i + 1], L"\n") << i;
        // The description starts with "- " on this or the line before.
        bool started = before.rfind(L"- ", 0) == 0 || (i >= 2 && examples[i - 2].rfind(L"- ", 0) == 0);
        EXPECT_TRUE(started) << i;
    }
    EXPECT_GE(commands, 20);
}

CloneSupport FakePss() { return {true, false}; }

// Each example is a command line the parser accepts. Folders are replaced
// by the temporary folder and the -p examples that Wine's counters cannot
// answer are left out.
TEST(Usage, ExampleCommandLinesParse) {
    const std::wstring folder = TempFolder();
    const std::wstring prefix = L"    C:\\>corvane ";
    int parsed = 0;
    for (const std::wstring& line : Lines(UsageExamples())) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::wstring command = Printed(line.substr(prefix.size()));
        command.pop_back();  // line feed
        if (command.find(L"\\Process(") != std::wstring::npos) continue;
        for (size_t at; (at = command.find(L"c:\\dumps")) != std::wstring::npos;) command.replace(at, 8, folder);
        std::wstring full = L"corvane.exe " + command;
        int argc = 0;
        LPWSTR* argv = CommandLineToArgvW(full.c_str(), &argc);
        ASSERT_NE(argv, nullptr);

        MonitorConfiguration config;
        InitializeConfiguration(config);
        SetEvent(config.BannerPrintedEvent);
        g_TargetPid = 0;
        g_TargetName = nullptr;
        g_CloneSupportProbe = FakePss;
        int result;
        {
            StdoutCapture capture;
            result = ParseCommandLine(config, argc, argv);
        }
        g_CloneSupportProbe = ProbeCloneSupport;
        EXPECT_EQ(result, 0) << std::string(command.begin(), command.end());
        ++parsed;
        // argv stays allocated: the record points into it.
    }
    EXPECT_GE(parsed, 18);
}

}  // namespace
