// Parser tests: whole command lines through ParseCommandLine, and the pure
// pieces it is built from (number readers, dump path, filters, launch line,
// counter path split, clone count).
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "../support/skip_gate.h"
#include "../support/stdout_capture.h"
#include "app/command_line.h"
#include "monitors/monitor_threads.h"
#include "platform/command_line_quoting.h"
#include "run/configuration.h"
#include "run/target_state.h"

namespace {

// Drops one backslash at most. Expected folders are built with it because the parser stores a dump
// folder without its final separator.
std::wstring WithoutTrailingBackslash(std::wstring path) {
    if (!path.empty() && path.back() == L'\\') path.pop_back();
    return path;
}

// The folder that -i falls back to when none is given, and the one a bare dump name is resolved
// against. It is trimmed the same way as the parser's result so that the two compare equal.
std::wstring CurrentFolder() {
    wchar_t buffer[1040] = {};
    GetCurrentDirectoryW(1040, buffer);
    return WithoutTrailingBackslash(buffer);
}

CloneSupport NoCloning() { return {}; }
CloneSupport PssOnly() { return {true, false}; }
CloneSupport ReflectionOnly() { return {false, true}; }

// A fresh record and target state per parse; the banner counts as printed
// so that standard output stays in the test runner's text mode.
class Parser {
public:
    // The target id, the target name and the clone probe are globals, so values from an earlier
    // parse would leak into this one without the reset. When two Parser objects are alive at once,
    // the later constructor decides all three. The default probe reports no cloning, which keeps
    // the result of -r independent of the machine.
    explicit Parser(CloneSupportProbe probe = NoCloning) {
        InitializeConfiguration(config);
        SetEvent(config.BannerPrintedEvent);
        g_TargetPid = 0;
        g_TargetName = nullptr;
        g_CloneSupportProbe = probe;
    }
    ~Parser() { g_CloneSupportProbe = ProbeCloneSupport; }

    // Builds a writable argument vector with the program name in front, runs the parser on it and
    // keeps what it printed. A second call replaces the strings of the first, and configuration
    // fields may still point into those, so a configuration is read before the next call and while
    // this object is alive.
    int Parse(const std::vector<std::wstring>& args) {
        storage_.clear();
        storage_.push_back(L"corvane.exe");
        storage_.insert(storage_.end(), args.begin(), args.end());
        pointers_.clear();
        // Pointers are taken only after the last string is in place, since growing the vector
        // would move the strings and leave earlier pointers dangling.
        for (auto& s : storage_) pointers_.push_back(s.data());
        // The closing null matches a real argv. It is not part of the count, which comes from
        // storage_.
        pointers_.push_back(nullptr);
        StdoutCapture capture;
        int result = ParseCommandLine(config, static_cast<int>(storage_.size()), pointers_.data());
        // Holds the text of the latest parse only, as each call assigns it anew.
        output = capture.Finish();
        return result;
    }

    MonitorConfiguration config;
    std::wstring output;

private:
    // Owns the characters that pointers_ refers to, so the two are always rebuilt together.
    std::vector<std::wstring> storage_;
    std::vector<wchar_t*> pointers_;
};

// One command line without the program name, the expected return value and an optional look at the
// configuration. The value 0 means that the run may go on. The value -1 covers refusals, but also
// requests that end there, such as help or -cancel.
struct ParseCase {
    const char* name;
    std::vector<std::wstring> args;
    int expected;
    std::function<void(const MonitorConfiguration&)> check;
};

// Each case gets its own Parser, so no option carries over. The check also runs when the return
// value was wrong or a refusal was expected; some cases use this to see what a failed parse left
// behind. It must run inside the loop body, because the next Parser resets the target globals that
// many checks read.
void RunCases(const std::vector<ParseCase>& cases, CloneSupportProbe probe = NoCloning) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parser p(probe);
        EXPECT_EQ(p.Parse(c.args), c.expected);
        if (c.check) c.check(p.config);
    }
}

bool Contains(const std::wstring& text, const std::wstring& part) {
    return text.find(part) != std::wstring::npos;
}

// ---------------------------------------------------------------------------
// Number readers

TEST(ParseNumber, DecimalAndHexadecimalTable) {
    // The whole text has to consist of digits of the chosen base: signs, blanks and a 0x prefix
    // are refused. Empty text is accepted as 0, so an option that needs a positive number has to
    // turn down the zero itself. The value column is ignored where ok is false.
    struct Case {
        const wchar_t* text;
        bool hex;
        bool ok;
        DWORD value;
    } cases[] = {
        {L"", false, true, 0},
        {L"0", false, true, 0},
        {L"4572", false, true, 4572},
        {L"4294967295", false, true, 0xFFFFFFFF},
        {L"4294967296", false, false, 0},
        {L"18446744073709551616", false, false, 0},  // wraps to 0 in 64 bits
        {L"12a", false, false, 0},
        {L"-1", false, false, 0},
        {L"+1", false, false, 0},
        {L" 1", false, false, 0},
        {L"1F", true, true, 0x1F},
        {L"ff", true, true, 0xFF},
        {L"FFFFFFFF", true, true, 0xFFFFFFFF},
        {L"100000000", true, false, 0},
        {L"0x10", true, false, 0},
        {L"1G", true, false, 0},
        {L"1F", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "text=" << std::string(c.text, c.text + wcslen(c.text)) << " hex=" << c.hex);
        // 77 is not a value in the table, so a write on the failure path would show.
        DWORD value = 77;
        EXPECT_EQ(ParseNumber(c.text, c.hex, value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 77u);  // untouched on failure
    }
}

// The limit is exactly 64 bits: 18446744073709551615 passes and one more is refused with the
// variable untouched. In hexadecimal, sixteen digits can fit, while a 1 followed by sixteen zeros
// is already one step beyond the range. Null is refused although empty text reads as 0.
TEST(ParseNumber64, FullRangeAndOverflow) {
    ULONG64 value = 5;
    EXPECT_TRUE(ParseNumber64(L"18446744073709551615", false, value));
    EXPECT_EQ(value, 0xFFFFFFFFFFFFFFFFull);
    value = 5;
    EXPECT_FALSE(ParseNumber64(L"18446744073709551616", false, value));
    EXPECT_EQ(value, 5u);
    EXPECT_TRUE(ParseNumber64(L"7FFE0000abcd", true, value));
    EXPECT_EQ(value, 0x7FFE0000ABCDull);
    EXPECT_FALSE(ParseNumber64(L"10000000000000000", true, value));  // 17 hex digits
    EXPECT_TRUE(ParseNumber64(L"", true, value));
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(ParseNumber64(nullptr, false, value));
}

// ---------------------------------------------------------------------------
// Dump path

TEST(AssignDumpPath, ExistingFolderLosesItsTrailingBackslash) {
    Parser p;
    std::wstring temp = TempPath();
    ASSERT_EQ(AssignDumpPath(p.config, temp.c_str(), true), DumpPathResult::Ok);
    EXPECT_EQ(std::wstring(p.config.DumpFolder), WithoutTrailingBackslash(temp));
    EXPECT_EQ(std::wstring(p.config.DumpName), L"");
}

TEST(AssignDumpPath, MissingFolderTable) {
    const std::wstring temp = TempPath();
    // The table relies on this folder not being there. If it existed, the first rows would take
    // the existing-folder road instead.
    const std::wstring missing = temp + L"corvane_no_such_folder";
    struct Case {
        std::wstring path;
        bool fileNameAllowed;
        DumpPathResult result;
        std::wstring folder;
        std::wstring name;
    } cases[] = {
        // A final separator makes it a folder, existing or not.
        {missing + L"\\", false, DumpPathResult::Ok, missing, L""},
        {missing + L"\\", true, DumpPathResult::Ok, missing, L""},
        // Without it the last part is a dump name...
        {missing + L"\\new", true, DumpPathResult::Ok, missing, L"new"},
        {missing + L"\\x.dmp", true, DumpPathResult::Ok, missing, L"x"},
        {missing + L"\\a.dmp.dmp", true, DumpPathResult::Ok, missing, L"a.dmp"},
        {missing + L"\\X.DMP", true, DumpPathResult::Ok, missing, L"X.DMP"},
        {missing + L"\\PID_x.dmp_old", true, DumpPathResult::Ok, missing, L"PID_x"},
        // ...which a folder-only option refuses, keeping the full path for
        // the report.
        {missing + L"\\new", false, DumpPathResult::Failed, missing + L"\\new", L""},
        {missing, false, DumpPathResult::Failed, missing, L""},
        {L"", true, DumpPathResult::Failed, L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "path length " << c.path.size() << " file allowed " << c.fileNameAllowed);
        // A new record for each row, so a folder or name left by the row before cannot satisfy the
        // comparison.
        Parser p;
        EXPECT_EQ(AssignDumpPath(p.config, c.path.c_str(), c.fileNameAllowed), c.result);
        // Both fields are turned into strings after failures as well, so AssignDumpPath has to
        // leave them pointing at text, if only an empty one, whatever it returns.
        EXPECT_EQ(std::wstring(p.config.DumpFolder), c.folder);
        EXPECT_EQ(std::wstring(p.config.DumpName), c.name);
    }
}

// The separator is dropped from a drive root too. Code that joins a file name to this folder must
// add one, because on Windows "C:" followed directly by a name refers to the current folder of
// that drive.
TEST(AssignDumpPath, DriveRootBecomesDriveAndColon) {
    Parser p;
    ASSERT_EQ(AssignDumpPath(p.config, L"C:\\", false), DumpPathResult::Ok);
    EXPECT_EQ(std::wstring(p.config.DumpFolder), L"C:");
}

TEST(AssignDumpPath, OverlongPartsAreRefusedNotCut) {
    const std::wstring temp = TempPath();
    Parser p;
    // An existing folder of more than 259 characters: the temp folder
    // followed by enough "\." steps.
    std::wstring deep = WithoutTrailingBackslash(temp);
    while (deep.size() <= 270) deep += L"\\.";
    // Confirms that the system still accepts the long spelling as existing. Otherwise the refusal
    // below could come from the missing-folder road. The "\." steps add length without leading
    // anywhere else, so the refusal also shows that the spelled-out text is what gets measured.
    ASSERT_NE(GetFileAttributesW(deep.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(AssignDumpPath(p.config, deep.c_str(), true), DumpPathResult::FolderTooLong);

    // Exactly 259 characters still fits.
    std::wstring fits = WithoutTrailingBackslash(temp);
    while (fits.size() + 2 <= 259) fits += L"\\.";
    // The loop adds two characters at a time and stops at 258 or 259, depending on the length of
    // the temporary folder. This step brings the first case up to 259 as well.
    if (fits.size() < 259) fits += L"\\";  // trailing separator is dropped anyway
    EXPECT_EQ(AssignDumpPath(p.config, fits.c_str(), true), DumpPathResult::Ok);

    // A missing folder whose name is too long for the 259-character folder.
    std::wstring longFolder = temp + std::wstring(300, L'f') + L"\\";
    EXPECT_EQ(AssignDumpPath(p.config, longFolder.c_str(), true), DumpPathResult::FolderTooLong);

    // A file part of 260 characters.
    std::wstring longName = temp + std::wstring(260, L'n');
    // The name has a limit of its own, separate from the folder's: 260 characters are refused,
    // while 259 are accepted below and stored in full.
    EXPECT_EQ(AssignDumpPath(p.config, longName.c_str(), true), DumpPathResult::NameTooLong);
    std::wstring okName = temp + std::wstring(259, L'n');
    EXPECT_EQ(AssignDumpPath(p.config, okName.c_str(), true), DumpPathResult::Ok);
    EXPECT_EQ(wcslen(p.config.DumpName), 259u);

    // Beyond the 1040-character buffer of the full path.
    std::wstring huge = temp + std::wstring(1100, L'h');
    // The last part is the long one here, yet the result blames the folder, because the full path
    // does not fit its buffer and is never split into folder and name.
    EXPECT_EQ(AssignDumpPath(p.config, huge.c_str(), true), DumpPathResult::FolderTooLong);
}

// ---------------------------------------------------------------------------
// Filters, launch line, counter path, clone count

TEST(FilterItems, StarsAroundEachItem) {
    // An item gets a star in front unless it begins with one, and a star behind unless it ends
    // with one. An empty item between commas therefore becomes "**", while a lone "*" stays as it
    // is. A comma at the very end opens no further item, so "a," gives one entry and "," gives a
    // single "**".
    struct Case {
        const wchar_t* argument;
        std::vector<std::wstring> items;
    } cases[] = {
        {L"NotFound", {L"*NotFound*"}},
        {L"*.dll", {L"*.dll*"}},
        {L"a,,b*", {L"*a*", L"**", L"*b*"}},
        {L"a,", {L"*a*"}},
        {L",", {L"**"}},
        {L"*", {L"*"}},
        {L"**x**,y", {L"**x**", L"*y*"}},
    };
    for (const auto& c : cases) {
        std::list<std::wstring> filters;
        ASSERT_TRUE(AppendFilterItems(c.argument, filters));
        EXPECT_EQ(std::vector<std::wstring>(filters.begin(), filters.end()), c.items);
    }
}

// The limit of 1023 characters applies after the stars are added. With 1021 letters and two stars
// the item just fits, and with 1022 it does not. An item that brings its own leading star needs
// one star less, so the star plus 1021 letters gives 1022 and ends at 1023.
TEST(FilterItems, ItemLongerThanTheBufferIsRefused) {
    std::list<std::wstring> filters;
    EXPECT_TRUE(AppendFilterItems(std::wstring(1021, L'a').c_str(), filters));  // 1023 with stars
    EXPECT_EQ(filters.back().size(), 1023u);
    std::wstring tooLong = L"ok," + std::wstring(1022, L'a');
    filters.clear();
    EXPECT_FALSE(AppendFilterItems(tooLong.c_str(), filters));
    // A failure does not undo earlier additions, so the list may be partly filled when false comes
    // back and the caller has to give up on the whole argument.
    EXPECT_EQ(filters.size(), 1u);  // the item before it was kept
    EXPECT_TRUE(AppendFilterItems((L"*" + std::wstring(1021, L'a')).c_str(), filters));  // one star added
    EXPECT_EQ(filters.back().size(), 1023u);
    EXPECT_FALSE(AppendFilterItems((L"*" + std::wstring(1022, L'a')).c_str(), filters));
}

// The program is quoted whether or not it has blanks and is followed by one blank. Each argument
// then brings a blank in front, and a quoted one a further blank behind, which explains the double
// blanks in the expected text. With a count of 0 the argument pointer may be null.
TEST(LaunchCommandLine, QuotesArgumentsWithSpaces) {
    wchar_t buffer[kLaunchCommandLineChars];
    std::vector<std::wstring> args = {L"a b", L"c", L"-ma"};
    std::vector<wchar_t*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ASSERT_TRUE(BuildLaunchCommandLine(buffer, kLaunchCommandLineChars, L"C:\\x y\\app.exe",
                                       static_cast<int>(argv.size()), argv.data()));
    EXPECT_EQ(std::wstring(buffer), L"\"C:\\x y\\app.exe\"  \"a b\"  c -ma");
    ASSERT_TRUE(BuildLaunchCommandLine(buffer, kLaunchCommandLineChars, L"app.exe", 0, nullptr));
    EXPECT_EQ(std::wstring(buffer), L"\"app.exe\" ");
}

// Each argument, as the launched program (or the registered debugger) reads
// it back with the platform's own parser.
TEST(LaunchCommandLine, EveryArgumentReadsBackUnchanged) {
    // The hard cases are the empty argument, which would vanish without quotes, backslashes in
    // front of a quote, and a final backslash in a path with blanks, which would otherwise escape
    // the closing quote.
    const std::vector<std::wstring> args = {
        L"plain",          L"a b",         L"",           L"C:\\my dumps\\", L"C:\\dumps\\",
        L"say \"hi\"",     L"tab\there",   L"\\\"",        L"a\\\\\"b c",      L"-ma",
    };
    // The builder takes writable pointers, so it works on copies and the originals stay as the
    // reference for the comparison.
    std::vector<std::wstring> copies = args;
    std::vector<wchar_t*> argv;
    for (auto& a : copies) argv.push_back(a.data());
    wchar_t buffer[kLaunchCommandLineChars];
    ASSERT_TRUE(BuildLaunchCommandLine(buffer, kLaunchCommandLineChars, L"C:\\x y\\app.exe",
                                       static_cast<int>(argv.size()), argv.data()));
    int count = 0;
    LPWSTR* parsed = CommandLineToArgvW(buffer, &count);
    ASSERT_NE(parsed, nullptr);
    // The program name comes back as the first entry, hence the one extra. The loop below indexes
    // by the original list and needs this count to hold.
    ASSERT_EQ(count, static_cast<int>(args.size()) + 1) << buffer;
    EXPECT_EQ(std::wstring(parsed[0]), L"C:\\x y\\app.exe");
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(std::wstring(parsed[i + 1]), args[i]) << buffer;
    LocalFree(parsed);

    // What needs no quotes is written as it is.
    EXPECT_EQ(QuoteArgument(L"C:\\dumps\\"), L"C:\\dumps\\");
    // Only the quoted form doubles the final backslash, since only there does a quote follow it.
    EXPECT_EQ(QuoteArgument(L"C:\\my dumps\\"), L"\"C:\\my dumps\\\\\"");
}

// The first argument has 2036 characters, which gives 10 + 1 + 2036 = 2047 and leaves room for the
// terminator. The second has one more and is refused.
TEST(LaunchCommandLine, TooLongIsRefusedAndLeavesAnEmptyBuffer) {
    wchar_t buffer[kLaunchCommandLineChars];
    // "\"app.exe\" " is 10 characters, " " + argument adds 1 + n.
    std::wstring fits(2047 - 10 - 1, L'x');
    wchar_t* argv[] = {fits.data()};
    ASSERT_TRUE(BuildLaunchCommandLine(buffer, kLaunchCommandLineChars, L"app.exe", 1, argv));
    EXPECT_EQ(wcslen(buffer), 2047u);
    std::wstring over(2047 - 10, L'x');
    argv[0] = over.data();
    EXPECT_FALSE(BuildLaunchCommandLine(buffer, kLaunchCommandLineChars, L"app.exe", 1, argv));
    // A caller that went on despite the false result would find no shortened command line to
    // start.
    EXPECT_EQ(buffer[0], L'\0');
}

TEST(CounterPath, SplitTable) {
    // A path is a backslash, an object with an optional instance in parentheses, another backslash
    // and a counter that must not be empty. Each part may have up to 259 characters. Here, 259 for
    // the object pass, and 260 are refused in each of the three positions.
    struct Case {
        std::wstring path;
        bool ok;
        const wchar_t* object;
        const wchar_t* instance;
        const wchar_t* counter;
    } cases[] = {
        {L"\\Processor(_Total)\\% Processor Time", true, L"Processor", L"_Total", L"% Processor Time"},
        {L"\\System\\System Up Time", true, L"System", L"", L"System Up Time"},
        {L"\\Process(notepad#1)\\Handle Count", true, L"Process", L"notepad#1", L"Handle Count"},
        {L"System\\System Up Time", false, nullptr, nullptr, nullptr},
        {L"\\System", false, nullptr, nullptr, nullptr},
        {L"\\Process(x)\\", false, nullptr, nullptr, nullptr},
        {L"bogus", false, nullptr, nullptr, nullptr},
        {L"\\" + std::wstring(259, L'o') + L"\\c", true, nullptr, L"", L"c"},
        {L"\\" + std::wstring(260, L'o') + L"\\c", false, nullptr, nullptr, nullptr},
        {L"\\o\\" + std::wstring(260, L'c'), false, nullptr, nullptr, nullptr},
        {L"\\o(" + std::wstring(260, L'i') + L")\\c", false, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "path length " << c.path.size());
        // Filled with a mark that is not an expected result, so the empty instance of
        // "\System\System Up Time" proves that the function wrote it.
        wchar_t object[kPerfPartChars] = L"?";
        wchar_t instance[kPerfPartChars] = L"?";
        wchar_t counter[kPerfPartChars] = L"?";
        EXPECT_EQ(SplitCounterPath(c.path.c_str(), object, instance, counter), c.ok);
        if (c.ok) {
            // The row with a 259-character object carries null here, so for that row only the
            // other two parts are compared.
            if (c.object) {
                EXPECT_EQ(std::wstring(object), c.object);
            }
            EXPECT_EQ(std::wstring(instance), c.instance);
            EXPECT_EQ(std::wstring(counter), c.counter);
        }
    }
}

TEST(CloneCount, MaximumFromTheEnvironmentValue) {
    // Values from 1 to 999 are taken and other values fall back to 5. Reading stops at the first
    // character that is no digit, so "12abc" counts as 12 while "abc" gives the default.
    struct Case {
        const wchar_t* value;
        int maximum;
    } cases[] = {
        {nullptr, 5}, {L"12", 12}, {L"1", 1}, {L"999", 999}, {L"1000", 5}, {L"0", 5}, {L"-3", 5},
        {L"abc", 5}, {L"12abc", 12}, {L"123456789", 5}, {L"1234567890", 5}, {L"", 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CloneConcurrencyMaximum(c.value), c.maximum) << (c.value ? "set" : "unset");
    }
}

TEST(CloneCount, CountIsTakenOnlyWithinTheMaximum) {
    // The argument after -r is a count only if it is a whole number from 1 to the maximum.
    // Otherwise it is left for the next reader, which is how 6 with a maximum of 5 can still be a
    // process id.
    struct Case {
        const wchar_t* next;
        int maximum;
        bool taken;
        int count;
    } cases[] = {
        {L"1", 5, true, 1}, {L"5", 5, true, 5}, {L"6", 5, false, 0}, {L"9", 12, true, 9},
        {L"0", 5, false, 0}, {L"", 5, false, 0}, {L"app", 5, false, 0}, {L"-a", 5, false, 0},
        {L"99999999999", 999, false, 0},
    };
    for (const auto& c : cases) {
        int count = -7;
        EXPECT_EQ(TakeCloneCount(c.next, c.maximum, count), c.taken);
        // -7 has to survive a refusal, so the caller may preset a default count before the call.
        EXPECT_EQ(count, c.taken ? c.count : -7);
    }
}

TEST(CancelName, Format) {
    // The longest name has 8 characters of prefix and 10 digits, so with its terminator it takes
    // 19 of the 20 places.
    wchar_t name[20];
    FormatCancelEventName(name, 20, 512);
    EXPECT_EQ(std::wstring(name), L"Corvane-512");
    FormatCancelEventName(name, 20, 0xFFFFFFFF);
    EXPECT_EQ(std::wstring(name), L"Corvane-4294967295");
}

// ---------------------------------------------------------------------------
// Whole command lines

TEST(ParseCommandLine, TargetsAndPositionalArguments) {
    const std::wstring temp = TempPath();
    // The first free argument is the target and the second the dump path; a third is refused, as
    // is a second path once -i has taken a folder. A target made of digits is a process id, and
    // one beyond 32 bits is refused instead of being tried as a name.
    RunCases({
        {"no arguments", {}, -1, nullptr},
        {"name", {L"notepad.exe"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_STREQ(g_TargetName, L"notepad.exe");
             EXPECT_EQ(g_TargetPid, 0u);
             EXPECT_EQ(c.DumpFolder, nullptr);
         }},
        {"pid", {L"4572"}, 0,
         [](const MonitorConfiguration&) {
             EXPECT_EQ(g_TargetPid, 4572u);
             // An id leaves the name null, and a name leaves the id 0, so later code can tell from
             // these two which kind of target was given.
             EXPECT_EQ(g_TargetName, nullptr);
         }},
        {"pid 0 is no target", {L"0"}, -1, nullptr},
        {"empty target", {L""}, -1, nullptr},
        {"pid beyond 32 bits", {L"99999999999"}, -1, nullptr},
        {"dump folder", {L"app", temp}, 0,
         [temp](const MonitorConfiguration& c) {
             EXPECT_EQ(std::wstring(c.DumpFolder), WithoutTrailingBackslash(temp));
         }},
        {"dump file", {L"app", temp + L"new_dir\\my.dmp"}, 0,
         [temp](const MonitorConfiguration& c) {
             // The missing folder is no obstacle here. The last part has no final separator, so it
             // becomes the dump name and loses its extension.
             EXPECT_EQ(std::wstring(c.DumpFolder), temp + L"new_dir");
             EXPECT_EQ(std::wstring(c.DumpName), L"my");
         }},
        {"third positional", {L"app", temp, L"extra"}, -1, nullptr},
        {"dump path after -i folder", {L"-i", temp, L"app", temp}, -1, nullptr},
        {"both option forms and any case", {L"/MA", L"-Mm", L"/o", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_TRUE(c.DumpFull);
             EXPECT_TRUE(c.DumpMini);
             EXPECT_TRUE(c.Overwrite);
         }},
        {"help", {L"-?"}, -1, nullptr},
        {"help with examples", {L"/?", L"-e"}, -1, nullptr},
        {"nobanner is no target", {L"-nobanner"}, -1, nullptr},
        {"nobanner accepted", {L"-nobanner", L"app"}, 0, nullptr},
    });
}

TEST(ParseCommandLine, NumericOptions) {
    // -c and -cl share one threshold and differ only in the direction flag, so giving both is
    // refused just like giving one twice; -m and -ml work the same way. The seconds of -at are
    // stored as milliseconds in a signed 32-bit field: 30 becomes 30000, while 2147484 would need
    // 2147484000, which is above 2147483647, and is refused.
    RunCases({
        {"-c", {L"-c", L"20", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_EQ(c.CpuThreshold, 20u);
             EXPECT_FALSE(c.CpuBelow);
             EXPECT_TRUE(c.TriggersConfigured);
         }},
        {"-cl", {L"-cl", L"5", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_EQ(c.CpuThreshold, 5u);
             EXPECT_TRUE(c.CpuBelow);
         }},
        {"second cpu threshold", {L"-c", L"20", L"-c", L"30", L"app"}, -1, nullptr},
        {"-c then -cl", {L"-c", L"20", L"-cl", L"30", L"app"}, -1, nullptr},
        {"cpu sentinel value", {L"-c", L"4294967295", L"app"}, -1, nullptr},
        {"-c without value", {L"-c"}, -1, nullptr},
        {"-c not a number", {L"-c", L"x", L"app"}, -1, nullptr},
        {"-m / -ml", {L"-ml", L"300", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_EQ(c.CommitThreshold, 300u);
             EXPECT_TRUE(c.CommitBelow);
         }},
        {"second commit threshold", {L"-m", L"1", L"-ml", L"2", L"app"}, -1, nullptr},
        {"-n 0", {L"-n", L"0", L"app"}, -1, nullptr},
        {"-n above INT_MAX", {L"-n", L"4294967295", L"app"}, -1, nullptr},
        {"-n empty", {L"-n", L"", L"app"}, -1, nullptr},
        {"-s 0", {L"-s", L"0", L"-n", L"1", L"app"}, -1, nullptr},
        {"-at", {L"-at", L"30", L"app"}, 0, [](const MonitorConfiguration& c) { EXPECT_EQ(c.AvoidTimeout, 30000); }},
        {"-at overflow", {L"-at", L"2147484", L"app"}, -1, nullptr},
        {"-at not a number", {L"-at", L"3s", L"app"}, -1, nullptr},
        {"-cp", {L"-cp", L"4", L"app"}, 0, [](const MonitorConfiguration& c) { EXPECT_EQ(c.CompressionWorkers, 4); }},
        {"-tgp", {L"-tgp", L"1500", L"-t", L"app"}, 0,
         [](const MonitorConfiguration& c) { EXPECT_EQ(c.TerminationGracePeriod, 1500u); }},
        {"-net_gc_suspend", {L"-NET_GC_SUSPEND", L"200", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_EQ(c.GcSuspendThreshold, 200);
             EXPECT_TRUE(c.TriggersConfigured);
         }},
        {"-mc hexadecimal", {L"-mc", L"1F21", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             // The mask is read as hexadecimal even without a prefix, and a 0x in front makes the
             // value malformed.
             EXPECT_TRUE(c.DumpCustom);
             EXPECT_EQ(c.CustomDumpMask, 0x1F21u);
         }},
        {"-mc with prefix", {L"-mc", L"0x1F", L"app"}, -1, nullptr},
        {"-md", {L"-md", L"cb.dll", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_TRUE(c.DumpCallback);
             // The field is compared as text while the Parser is still alive, because the library
             // name may point into its argument strings.
             EXPECT_STREQ(c.CallbackLibrary, L"cb.dll");
         }},
        {"-md without value", {L"-md"}, -1, nullptr},
        {"-dc", {L"-dc", L"hello world", L"app"}, 0,
         [](const MonitorConfiguration& c) { EXPECT_EQ(c.DumpComment, L"hello world"); }},
        {"second -dc", {L"-dc", L"a", L"-dc", L"b", L"app"}, -1, nullptr},
        {"empty -dc may be followed by another", {L"-dc", L"", L"-dc", L"b", L"app"}, 0, nullptr},
        {"flags", {L"-mt", L"-mp", L"-mac", L"-mk", L"-pt", L"-wer", L"-64", L"-h", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_TRUE(c.DumpTriage && c.DumpMiniPlus && c.DumpFullCompressed && c.KernelDump);
             EXPECT_TRUE(c.ProcessTree && c.QueueToWer && c.HungWindow);
             // -64 is the one option in this row that clears a flag instead of setting one.
             EXPECT_FALSE(c.Wow64As32Bit);
         }},
    });
}

TEST(ParseCommandLine, TimedTriggerAndSeconds) {
    // A dump count makes a timed trigger only when no other trigger is present. With -c, -e, -t,
    // -h, -l or -net_gc_suspend, the count limits the dumps of that trigger instead. Seconds need
    // something to apply to, so -s alone is refused, while -s with -h is accepted and stays
    // untimed.
    RunCases({
        {"-s alone", {L"-s", L"5", L"app"}, -1, nullptr},
        {"-n -s is timed", {L"-n", L"3", L"-s", L"5", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_TRUE(c.TimedTrigger);
             EXPECT_EQ(c.DumpLimit, 3);
             EXPECT_EQ(c.ThresholdSeconds, 5);
         }},
        {"-n -c is not timed", {L"-n", L"3", L"-c", L"20", L"app"}, 0,
         [](const MonitorConfiguration& c) { EXPECT_FALSE(c.TimedTrigger); }},
        {"-n -e is not timed", {L"-n", L"3", L"-e", L"app"}, 0,
         [](const MonitorConfiguration& c) { EXPECT_FALSE(c.TimedTrigger); }},
        {"-n -t is not timed", {L"-n", L"3", L"-t", L"app"}, 0,
         [](const MonitorConfiguration& c) { EXPECT_FALSE(c.TimedTrigger); }},
        {"-n -h is not timed", {L"-n", L"3", L"-h", L"app"}, 0,
         [](const MonitorConfiguration& c) { EXPECT_FALSE(c.TimedTrigger); }},
        {"-n -net_gc_suspend is not timed", {L"-n", L"3", L"-net_gc_suspend", L"50", L"app"}, 0,
         [](const MonitorConfiguration& c) { EXPECT_FALSE(c.TimedTrigger); }},
        {"-n -l counts debug-string dumps", {L"-n", L"10", L"-l", L"app"}, 0,
         [](const MonitorConfiguration& c) { EXPECT_FALSE(c.TimedTrigger); }},
        {"-s with -h", {L"-s", L"5", L"-h", L"app"}, 0,
         [](const MonitorConfiguration& c) { EXPECT_FALSE(c.TimedTrigger); }},
    });
}

TEST(ParseCommandLine, ExceptionModesAndDebuggerOptions) {
    RunCases({
        {"-e", {L"-e", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             // Without a number after it, -e gives the same mode as -e 2. The argument "app" is no
             // mode and stays the target.
             EXPECT_EQ(c.ExceptionMode, 2);
             EXPECT_TRUE(c.NativeOnly);
             EXPECT_TRUE(c.DebugTarget);
             EXPECT_TRUE(c.TriggersConfigured);
             EXPECT_STREQ(g_TargetName, L"app");
         }},
        {"-e 1", {L"-e", L"1", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_EQ(c.ExceptionMode, 1);
             // Mode 1 is the case that clears NativeOnly; the plain form and mode 2 set it.
             EXPECT_FALSE(c.NativeOnly);
             EXPECT_TRUE(c.DebugTarget);
         }},
        {"-e 2", {L"-e", L"2", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_EQ(c.ExceptionMode, 2);
             EXPECT_TRUE(c.NativeOnly);
             EXPECT_STREQ(g_TargetName, L"app");
         }},
        {"-e 3 is a process id", {L"-e", L"3"}, 0,
         [](const MonitorConfiguration& c) {
             // Only 1 and 2 are taken as modes. The 3 is left in place and becomes the process id,
             // so a process with id 1 or 2 cannot directly follow a bare -e.
             EXPECT_EQ(c.ExceptionMode, 2);
             EXPECT_EQ(g_TargetPid, 3u);
         }},
        {"-e -g", {L"-e", L"-g", L"app"}, 0, nullptr},
        {"-g -l", {L"-g", L"-l", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_TRUE(c.DebugStrings);
             EXPECT_TRUE(c.DebugTarget);
         }},
        {"-g alone", {L"-g", L"app"}, -1, nullptr},
        {"-b alone", {L"-b", L"app"}, -1, nullptr},
        {"-b -e", {L"-b", L"-e", L"app"}, 0,
         [](const MonitorConfiguration& c) { EXPECT_FALSE(c.IgnoreBreakpoints); }},
        {"-t", {L"-t", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_TRUE(c.TerminationTrigger);
             EXPECT_TRUE(c.DebugTarget);
         }},
        {"sub-options of -e", {L"-e", L"-ld", L"-ud", L"-ct", L"-et", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             // These four only refine -e. Given alone, as the -ld row shows, such an option is
             // accepted but does not turn the run into a debugging one.
             EXPECT_TRUE(c.ModuleLoadTrigger && c.ModuleUnloadTrigger && c.ThreadCreateTrigger && c.ThreadExitTrigger);
         }},
        {"-ld alone sets no debug target", {L"-ld", L"app"}, 0,
         [](const MonitorConfiguration& c) { EXPECT_FALSE(c.DebugTarget); }},
        {"-w by name", {L"-w", L"app.exe"}, 0, [](const MonitorConfiguration& c) { EXPECT_TRUE(c.WaitForProcess); }},
        {"-w by id", {L"-w", L"4572"}, -1, nullptr},
        {"-a without -r", {L"-a", L"app"}, -1, nullptr},
        {"-k without -i", {L"-k", L"app"}, -1, nullptr},
    });
}

TEST(ParseCommandLine, Filters) {
    // One letter more than fits once both stars are added, since 1022 + 2 = 1024 and the limit is
    // 1023.
    const std::wstring long1022(1022, L'a');
    RunCases({
        {"-f items", {L"-e", L"-f", L"a,,b*", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_EQ(std::vector<std::wstring>(c.IncludeFilters.begin(), c.IncludeFilters.end()),
                       (std::vector<std::wstring>{L"*a*", L"**", L"*b*"}));
             EXPECT_TRUE(c.ExcludeFilters.empty());
         }},
        {"-fx item", {L"-e", L"-fx", L"*.dll", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_EQ(std::vector<std::wstring>(c.ExcludeFilters.begin(), c.ExcludeFilters.end()),
                       (std::vector<std::wstring>{L"*.dll*"}));
         }},
        {"empty -f excludes everything", {L"-e", L"-f", L"", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             // An empty value moves to the opposite list: an empty -f puts a lone star among the
             // exclusions, and an empty -fx puts one among the inclusions. Code that reads the
             // lists must not expect an include filter just because -f was given.
             EXPECT_TRUE(c.IncludeFilters.empty());
             EXPECT_EQ(std::vector<std::wstring>(c.ExcludeFilters.begin(), c.ExcludeFilters.end()),
                       (std::vector<std::wstring>{L"*"}));
         }},
        {"empty -fx includes everything", {L"-e", L"-fx", L"", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_TRUE(c.ExcludeFilters.empty());
             EXPECT_EQ(std::vector<std::wstring>(c.IncludeFilters.begin(), c.IncludeFilters.end()),
                       (std::vector<std::wstring>{L"*"}));
         }},
        {"trailing comma", {L"-l", L"-f", L"a,", L"app"}, 0,
         [](const MonitorConfiguration& c) { EXPECT_EQ(c.IncludeFilters.size(), 1u); }},
        {"-f without -e or -l", {L"-f", L"x", L"app"}, -1, nullptr},
        {"-fx empty without -e", {L"-fx", L"", L"app"}, -1, nullptr},
        {"-f without value", {L"-e", L"-f"}, -1, nullptr},
        {"over-long item", {L"-e", L"-f", long1022, L"app"}, -1, nullptr},
    });
}

TEST(ParseCommandLine, SingleCoreAndUninstall) {
    // -u has two meanings. As the only argument, apart from -nobanner in either position, it
    // uninstalls; together with -c it scales the processor threshold to a single core. Other uses,
    // such as -u with just a target or -u twice, are refused.
    RunCases({
        {"-u alone", {L"-u"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_TRUE(c.UninstallAeDebug);
             EXPECT_FALSE(c.CpuSingleCore);
         }},
        {"-u -nobanner", {L"/U", L"-nobanner"}, 0,
         [](const MonitorConfiguration& c) { EXPECT_TRUE(c.UninstallAeDebug); }},
        {"-nobanner -u", {L"/nobanner", L"-u"}, 0,
         [](const MonitorConfiguration& c) { EXPECT_TRUE(c.UninstallAeDebug); }},
        {"-u -c 50 app", {L"-u", L"-c", L"50", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             // The two flags exclude each other, so the presence of -c must also keep the
             // uninstall flag clear.
             EXPECT_FALSE(c.UninstallAeDebug);
             EXPECT_TRUE(c.CpuSingleCore);
         }},
        {"-u app", {L"-u", L"app"}, -1, nullptr},
        {"-u -u", {L"-u", L"-u"}, -1, nullptr},
    });
}

TEST(ParseCommandLine, InstallRoad) {
    const std::wstring temp = TempPath();
    const std::wstring cwd = CurrentFolder();
    // The folder after -i is optional: if an option follows, the current folder is used and the
    // option is read normally. Only a folder is accepted there, so a path ending in a file name is
    // refused. Triggers are turned down both directly after -i and further along, so the rule
    // cannot rest on the next argument alone.
    RunCases({
        {"-i alone uses the current folder", {L"-i"}, 0,
         [cwd](const MonitorConfiguration& c) {
             EXPECT_TRUE(c.InstallAeDebug);
             EXPECT_EQ(std::wstring(c.DumpFolder), cwd);
         }},
        {"-i with a folder", {L"-i", temp}, 0,
         [temp](const MonitorConfiguration& c) {
             EXPECT_EQ(std::wstring(c.DumpFolder), WithoutTrailingBackslash(temp));
         }},
        {"-i then an accepted option", {L"-i", L"-ma", L"-k", L"-r"}, -1, nullptr},  // -r: no cloning here
        {"-i -ma -k", {L"-i", L"/MA", L"-k", L"-wer", L"-pt", L"-at", L"5", L"-cp", L"2"}, 0,
         [cwd](const MonitorConfiguration& c) {
             EXPECT_TRUE(c.DumpFull);
             EXPECT_TRUE(c.KillAfterDump);
             EXPECT_EQ(std::wstring(c.DumpFolder), cwd);
         }},
        {"-i -nobanner", {L"-i", L"-nobanner"}, 0, nullptr},
        {"-i then a refused option", {L"-i", L"-e"}, -1, nullptr},
        {"-i then a refused option, slash form", {L"-i", L"/c"}, -1, nullptr},
        {"-i with a file name", {L"-i", temp + L"corvane_no_such\\dump"}, -1, nullptr},
        {"-i then a trigger later", {L"-i", temp, L"-c", L"50"}, -1, nullptr},
        {"-i then -n later", {L"-i", L"-ma", L"-n", L"2"}, -1, nullptr},
    });
}

// -keep N: a count from 1; anything else is a malformed command line. The
// bound needs the process name in the dump names.
TEST(ParseCommandLine, KeepBound) {
    const std::wstring temp = TempPath();
    // The field is -1 when the option is absent, and typing -1 is refused, so a user cannot spell
    // the unset state. The mask row uses "processname" in lower case and passes, so the search for
    // that word ignores case. With a folder and no mask, the option is accepted too.
    RunCases({
        {"-keep", {L"-keep", L"3", L"app"}, 0, [](const MonitorConfiguration& c) { EXPECT_EQ(c.KeepDumps, 3); }},
        {"slash form", {L"/KEEP", L"1", L"-ma", L"app"}, 0,
         [](const MonitorConfiguration& c) { EXPECT_EQ(c.KeepDumps, 1); }},
        {"not given", {L"app"}, 0, [](const MonitorConfiguration& c) { EXPECT_EQ(c.KeepDumps, -1); }},
        {"missing", {L"app", L"-keep"}, -1, nullptr},
        {"zero", {L"-keep", L"0", L"app"}, -1, nullptr},
        {"negative", {L"-keep", L"-1", L"app"}, -1, nullptr},
        {"not a number", {L"-keep", L"three", L"app"}, -1, nullptr},
        {"empty", {L"-keep", L"", L"app"}, -1, nullptr},
        {"above INT_MAX", {L"-keep", L"2147483648", L"app"}, -1, nullptr},
        {"with a mask that names the process", {L"-keep", L"2", L"app", temp + L"x_processname_PID.dmp"}, 0,
         [](const MonitorConfiguration& c) { EXPECT_EQ(c.KeepDumps, 2); }},
        {"-i then -keep", {L"-i", L"-keep", L"5", L"-ma"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_TRUE(c.InstallAeDebug);
             EXPECT_EQ(c.KeepDumps, 5);
         }},
        {"-i with a folder and -keep", {L"-i", temp, L"-keep", L"5"}, 0, nullptr},
        {"-i -keep 0", {L"-i", L"-keep", L"0"}, -1, nullptr},
        {"post-mortem run with -keep", {L"-ma", L"-keep", L"4", L"-j", temp, L"1234", L"560", L"1A2B3C0"}, 0,
         [](const MonitorConfiguration& c) { EXPECT_EQ(c.KeepDumps, 4); }},
    });
    // A return of -1 alone would not tell a malformed value from a broken rule. These values must
    // lead to the usage text, whereas the mask below gets a message of its own.
    for (const wchar_t* value : {L"0", L"-1", L"x"}) {
        Parser p;
        EXPECT_EQ(p.Parse({L"-keep", value, L"app"}), -1);
        EXPECT_TRUE(Contains(p.output, L"Capture Usage:")) << std::string(p.output.begin(), p.output.end());
    }
    Parser p;
    // This mask holds only the process id, so the rule about the process name refuses it although
    // the count is valid.
    EXPECT_EQ(p.Parse({L"-keep", L"2", L"app", temp + L"crash_PID.dmp"}), -1);
    EXPECT_TRUE(Contains(p.output, L"Keep (-keep) requires a dump file name that contains PROCESSNAME"))
        << std::string(p.output.begin(), p.output.end());
}

TEST(ParseCommandLine, InstallRoadWithCloning) {
    // Each probe needs its own RunCases call. The install road accepts -r when it resolves to PSS
    // and refuses it when only reflection is available.
    RunCases({{"-i -r with PSS", {L"-i", L"-r"}, 0,
               [](const MonitorConfiguration& c) { EXPECT_TRUE(c.ClonePss); }}},
             PssOnly);
    RunCases({{"-i -r with reflection", {L"-i", L"-r"}, -1, nullptr}}, ReflectionOnly);
}

TEST(ParseCommandLine, JustInTime) {
    const std::wstring temp = TempPath();
    // The arguments after -j are folder, process id, event and information address, in the order
    // of the registered command. Id and event are decimal; the address is hexadecimal without a
    // prefix, so 0x3 is refused. Options with their own triggers are refused on either side of -j.
    RunCases({
        {"-j", {L"-j", temp, L"1234", L"560", L"1A2B3C0"}, 0,
         [temp](const MonitorConfiguration& c) {
             EXPECT_EQ(g_TargetPid, 1234u);
             EXPECT_EQ(c.JitEvent, 560u);
             EXPECT_EQ(c.JitInfoAddress, 0x1A2B3C0u);
             EXPECT_EQ(std::wstring(c.DumpFolder), WithoutTrailingBackslash(temp));
         }},
        {"-j with -jx", {L"-ma", L"-jx", L"44", L"7FF0", L"-j", temp, L"1234", L"560", L"0"}, 0,
         [](const MonitorConfiguration& c) {
             // A zero address is a valid value here. The pair given with -jx goes into separate
             // fields, its first number read as decimal and its second as hexadecimal, and leaves
             // the -j values alone.
             EXPECT_EQ(c.JitInfoAddress, 0u);
             EXPECT_EQ(c.JitAltProcess, 44u);
             EXPECT_EQ(c.JitAltInfoAddress, 0x7FF0u);
             EXPECT_TRUE(c.DumpFull);
         }},
        {"-j -k", {L"-k", L"-j", temp, L"1", L"2", L"3"}, 0, nullptr},
        {"-j too few", {L"-j", temp, L"1", L"2"}, -1, nullptr},
        {"-j pid not a number", {L"-j", temp, L"x", L"2", L"3"}, -1, nullptr},
        {"-j address not hexadecimal", {L"-j", temp, L"1", L"2", L"0x3"}, -1, nullptr},
        {"-j folder missing", {L"-j", temp + L"corvane_no_such\\x", L"1", L"2", L"3"}, -1, nullptr},
        {"-j with -n", {L"-j", temp, L"1", L"2", L"3", L"-n", L"2"}, -1, nullptr},
        {"-j with -e", {L"-e", L"-j", temp, L"1", L"2", L"3"}, -1, nullptr},
        {"-j with -ct", {L"-ct", L"-j", temp, L"1", L"2", L"3"}, -1, nullptr},
        {"-jx too few", {L"-jx", L"44"}, -1, nullptr},
        {"-jx handle not a number", {L"-jx", L"h", L"7FF0", L"1"}, -1, nullptr},
    });
}

TEST(ParseCommandLine, Launch) {
    const std::wstring temp = TempPath();
    const std::wstring missing = temp + L"corvane_no_such_folder";
    // For -x, a missing folder needs its final separator to be accepted, as otherwise it would be
    // a file name. The long row fails because 10 + 1 + 2040 is 2051, above the limit of 2047. For
    // -y, the tail must be exactly -p, an id, -tid and an id, with nothing behind it. Case does
    // not matter there, but the slash form /p is refused.
    RunCases({
        {"-x", {L"-ma", L"-x", temp, L"app.exe", L"a b", L"c", L"-ma", L"-e"}, 0,
         [temp](const MonitorConfiguration& c) {
             EXPECT_STREQ(c.LaunchTarget, L"app.exe");
             // Everything after the program name belongs to the launched program, including words
             // that look like options of this one. The quoted argument brings the extra blank that
             // the LaunchCommandLine tests describe.
             EXPECT_EQ(std::wstring(c.LaunchCommandLine), L"\"app.exe\"  \"a b\"  c -ma -e");
             EXPECT_EQ(std::wstring(c.DumpFolder), WithoutTrailingBackslash(temp));
             EXPECT_EQ(c.ExceptionMode, 0);  // belongs to the launched program
         }},
        {"-x too few", {L"-x", temp}, -1, nullptr},
        {"-x folder without separator", {L"-x", missing, L"app.exe"}, -1,
         [missing](const MonitorConfiguration& c) { EXPECT_EQ(std::wstring(c.DumpFolder), missing); }},
        {"-x missing folder with separator", {L"-x", missing + L"\\", L"app.exe"}, 0, nullptr},
        {"-x command line too long", {L"-x", temp, L"app.exe", std::wstring(2040, L'z')}, -1, nullptr},
        {"-y", {L"-y", temp, L"Pkg_1.0_x64__abc", L"-p", L"1234", L"-tid", L"99"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_TRUE(c.PackageDebugMode);
             EXPECT_STREQ(c.LaunchTarget, L"Pkg_1.0_x64__abc");
             // The id comes from the arguments after the package name, so -y has both a launch
             // target and a target process. This also explains the conflict with -w, which needs a
             // target given by name.
             EXPECT_EQ(g_TargetPid, 1234u);
         }},
        {"-y any case", {L"-ma", L"/Y", temp, L"Pkg", L"-P", L"1", L"-TID", L"2"}, 0, nullptr},
        {"-y not last", {L"-y", temp, L"Pkg", L"-p", L"1", L"-tid", L"2", L"-ma"}, -1, nullptr},
        {"-y too few", {L"-y", temp, L"Pkg", L"-p", L"1", L"-tid"}, -1, nullptr},
        {"-y third value", {L"-y", temp, L"Pkg", L"/p", L"1", L"-tid", L"2"}, -1, nullptr},
        {"-y fifth value", {L"-y", temp, L"Pkg", L"-p", L"1", L"-t", L"2"}, -1, nullptr},
        {"-y pid", {L"-y", temp, L"Pkg", L"-p", L"x1", L"-tid", L"2"}, -1, nullptr},
        {"-w with -y", {L"-w", L"-y", temp, L"Pkg", L"-p", L"1", L"-tid", L"2"}, -1, nullptr},
    });
}

TEST(ParseCommandLine, CloningWithoutSystemSupportIsRefused) {
    // The real probe: Wine reports Windows 7 and exports neither interface.
    CloneSupport support = ProbeCloneSupport();
    if (support.Pss || support.Reflection) GTEST_SKIP() << kNotApplicableHere << "this system can clone";
    // If the system counted as too old, the parser would print the Windows 7 message instead and
    // the comparison below would be about another rule.
    ASSERT_TRUE(support.SystemNewEnough);
    Parser p(ProbeCloneSupport);
    EXPECT_EQ(p.Parse({L"-r", L"app"}), -1);
    EXPECT_EQ(p.output,
              L"Process cloning (-r) is not available: this system has neither process snapshots "
              L"(PssCaptureSnapshot in kernel32.dll) nor process reflection (RtlCreateProcessReflection in "
              L"ntdll.dll).\n");
}

CloneSupport OldSystem() { return {false, false, false}; }

// This system lacks both interfaces as well, yet the message names the system version, so the
// version is tested before the interfaces.
TEST(ParseCommandLine, CloningOnASystemBeforeWindows7IsRefused) {
    Parser p(OldSystem);
    EXPECT_EQ(p.Parse({L"-r", L"app"}), -1);
    EXPECT_EQ(p.output, L"Process cloning requires Windows 7 or higher.\n");
}

// A worker count too large for the field names the value; a value that is
// not a number is a malformed command line (the usage).
TEST(ParseCommandLine, CompressionWorkersOutOfRangeNamesTheValue) {
    // A null message marks rows that must end in the usage text. The 23-digit value does not fit
    // 64 bits either, yet the message repeats it as typed, so it cannot be produced from a
    // converted number.
    const struct {
        const wchar_t* value;
        const wchar_t* message;
    } cases[] = {
        {L"4294967295", L"Compression workers (-cp): 4294967295 is refused, as it is above the maximum of 2147483647.\n"},
        {L"2147483648", L"Compression workers (-cp): 2147483648 is refused, as it is above the maximum of 2147483647.\n"},
        {L"99999999999999999999999",
         L"Compression workers (-cp): 99999999999999999999999 is refused, as it is above the maximum of 2147483647.\n"},
        {L"4x", nullptr},
        {L"-1", nullptr},
    };
    for (const auto& c : cases) {
        Parser p;
        EXPECT_EQ(p.Parse({L"-cp", c.value, L"app"}), -1);
        if (c.message != nullptr) {
            EXPECT_EQ(p.output, c.message);
        } else {
            EXPECT_TRUE(Contains(p.output, L"Capture Usage: \n")) << std::string(p.output.begin(), p.output.end());
            // Keeps the two kinds of failure apart: text that is not a plain number must not be
            // reported as out of range.
            EXPECT_FALSE(Contains(p.output, L"is refused")) << std::string(p.output.begin(), p.output.end());
        }
    }
    // The largest signed 32-bit value is still accepted and reaches the field unchanged, which
    // places the limit exactly.
    Parser top;
    EXPECT_EQ(top.Parse({L"-cp", L"2147483647", L"app"}), 0);
    EXPECT_EQ(top.config.CompressionWorkers, 2147483647);
}

TEST(ParseCommandLine, CloningCountAndModes) {
    // The variable belongs to the whole process and may be set on the machine, so it is removed
    // first; the cases below count on the default maximum of 5.
    SetEnvironmentVariableW(L"CORVANE_CONCURRENT_MAX_LIMIT", nullptr);
    const std::wstring cwd = CurrentFolder();
    RunCases(
        {
            {"-r app", {L"-r", L"app"}, 0,
             [](const MonitorConfiguration& c) {
                 EXPECT_TRUE(c.ClonePss);
                 EXPECT_FALSE(c.CloneReflection);
                 EXPECT_EQ(c.ConcurrencyLimit, 1);
                 EXPECT_STREQ(g_TargetName, L"app");
             }},
            {"-r 3 app", {L"-r", L"3", L"app"}, 0,
             [](const MonitorConfiguration& c) {
                 EXPECT_EQ(c.ConcurrencyLimit, 3);
                 EXPECT_STREQ(g_TargetName, L"app");
             }},
            {"-r 9 app: 9 is the target", {L"-r", L"9", L"app"}, 0,
             [cwd](const MonitorConfiguration& c) {
                 // With a maximum of 5, the 9 is no count. It becomes the process id, and "app"
                 // moves to the second place, where it is read as a dump name in the current
                 // folder.
                 EXPECT_EQ(c.ConcurrencyLimit, 1);
                 EXPECT_EQ(g_TargetPid, 9u);
                 EXPECT_EQ(std::wstring(c.DumpFolder), cwd);
                 EXPECT_EQ(std::wstring(c.DumpName), L"app");
             }},
            {"-r -a", {L"-r", L"-a", L"app"}, 0, nullptr},
            {"-r -mk", {L"-r", L"-mk", L"app"}, -1, nullptr},
            {"-r -e works with PSS", {L"-r", L"-e", L"app"}, 0, nullptr},
        },
        PssOnly);

    // The same command line now reads differently: 9 lies within 12, so it is the count and "app"
    // is the target again.
    SetEnvironmentVariableW(L"CORVANE_CONCURRENT_MAX_LIMIT", L"12");
    RunCases({{"-r 9 with a raised limit", {L"-r", L"9", L"app"}, 0,
               [](const MonitorConfiguration& c) {
                   EXPECT_EQ(c.ConcurrencyLimit, 9);
                   EXPECT_STREQ(g_TargetName, L"app");
               }}},
             PssOnly);
    // Ten digits are out of range for the variable, so the maximum falls back to 5 and the 9 is
    // once more a process id with a count of 1.
    SetEnvironmentVariableW(L"CORVANE_CONCURRENT_MAX_LIMIT", L"1234567890");
    RunCases({{"-r 9 with an over-long limit", {L"-r", L"9", L"app"}, 0,
               [](const MonitorConfiguration& c) { EXPECT_EQ(c.ConcurrencyLimit, 1); }}},
             PssOnly);
    // Removed again so that the parses below and later tests see the default.
    SetEnvironmentVariableW(L"CORVANE_CONCURRENT_MAX_LIMIT", nullptr);

    // With reflection the limits are the reverse of PSS: -t, -e and -l are refused while -mk is
    // accepted, whereas PSS above accepts -e and refuses -mk.
    RunCases(
        {
            {"reflection", {L"-r", L"app"}, 0,
             [](const MonitorConfiguration& c) {
                 EXPECT_TRUE(c.CloneReflection);
                 EXPECT_FALSE(c.ClonePss);
             }},
            {"reflection -t", {L"-r", L"-t", L"app"}, -1, nullptr},
            {"reflection -e", {L"-r", L"-e", L"app"}, -1, nullptr},
            {"reflection -l", {L"-r", L"-l", L"app"}, -1, nullptr},
            {"reflection -mk", {L"-r", L"-mk", L"app"}, 0, nullptr},
        },
        ReflectionOnly);
}

TEST(ParseCommandLine, PerformanceCounter) {
    // The counter is opened during parsing, so these cases depend on the counters of the running
    // system, and an unknown one fails right here. The threshold is stored as a signed 64-bit
    // number: 18446744073709551615 would fit the unsigned reader but is refused. -p and -pl share
    // one set of fields, so using both is an error.
    RunCases({
        {"-p with instance", {L"-p", L"\\Processor(_Total)\\% Processor Time", L"80", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_EQ(c.PerfThreshold, 80);
             EXPECT_STREQ(c.PerfObject, L"Processor");
             EXPECT_STREQ(c.PerfInstance, L"_Total");
             EXPECT_STREQ(c.PerfCounterName, L"% Processor Time");
             EXPECT_STREQ(c.PerfCounterPath, L"\\Processor(_Total)\\% Processor Time");
             // Query and counter must both be open when the parser returns, ready for sampling.
             EXPECT_NE(c.PerfQuery, nullptr);
             EXPECT_NE(c.PerfCounter, nullptr);
             EXPECT_FALSE(c.PerfBelow);
             EXPECT_TRUE(c.TriggersConfigured);
         }},
        {"-pl without instance", {L"-pl", L"\\System\\System Up Time", L"5", L"app"}, 0,
         [](const MonitorConfiguration& c) {
             EXPECT_STREQ(c.PerfObject, L"System");
             // A counter without an instance leaves an empty text here and not a null pointer, as
             // the comparison needs a string.
             EXPECT_STREQ(c.PerfInstance, L"");
             EXPECT_TRUE(c.PerfBelow);
         }},
        {"bad format", {L"-p", L"bogus", L"5", L"app"}, -1, nullptr},
        {"unknown counter", {L"-p", L"\\No Such Object\\No Such Counter", L"5", L"app"}, -1, nullptr},
        {"threshold not a number", {L"-p", L"\\System\\System Up Time", L"5x", L"app"}, -1, nullptr},
        {"threshold beyond the signed range", {L"-p", L"\\System\\System Up Time", L"18446744073709551615", L"app"},
         -1, nullptr},
        {"too few", {L"-p", L"\\System\\System Up Time"}, -1, nullptr},
        {"second -p", {L"-p", L"\\System\\System Up Time", L"5", L"-pl", L"\\System\\System Up Time", L"6", L"app"},
         -1, nullptr},
    });
}

TEST(ParseCommandLine, CancelSetsTheEventOfAnotherInstance) {
    // The number is kept away from small everyday ids and varies with the test's own process, so
    // runs side by side seldom share a name. A process id of 12344 gives 902344.
    DWORD id = 900000 + (GetCurrentProcessId() % 10000);
    wchar_t name[20];
    FormatCancelEventName(name, 20, id);
    // The event is reset manually and starts unset, so the wait with a zero timeout below simply
    // reads whether the parser has set it.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name);
    ASSERT_NE(event, nullptr);
    Parser p;
    // Success also returns -1, because the request is done at this point and there is nothing to
    // monitor.
    EXPECT_EQ(p.Parse({L"-cancel", std::to_wstring(id)}), -1);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(p.output, L"");  // no message when the event was found
    CloseHandle(event);
}

TEST(ParseCommandLine, CancelWithoutInstanceReportsTheName) {
    Parser p;
    EXPECT_EQ(p.Parse({L"-cancel", L"512"}), -1);
    // Searched for within the output, so the test does not depend on what else is printed around
    // it.
    EXPECT_TRUE(Contains(p.output, L"\nUnable to open cancel event named: Corvane-512\n")) << std::string(p.output.begin(), p.output.end());
    RunCases({{"-cancel not a number", {L"-cancel", L"x"}, -1, nullptr}, {"-cancel alone", {L"-cancel"}, -1, nullptr}});
}

TEST(ParseCommandLine, LogEnablesFileLogging) {
    RunCases({{"-log", {L"/LOG", L"app"}, 0, [](const MonitorConfiguration& c) { EXPECT_TRUE(c.LogToFile); }}});
}

TEST(ParseCommandLine, ValidationMessagesReachTheOutput) {
    // The earlier tables see only -1 for such command lines. This one ties each refusal to its
    // reason, so a line refused by the wrong rule is noticed. The two 300-character paths differ
    // mainly in the final separator, which turns the long part from a dump name into a folder.
    struct Case {
        std::vector<std::wstring> args;
        const wchar_t* message;
    } cases[] = {
        {{L"-w", L"4572"}, L"The wait option requires the process be specified by name.\n"},
        {{L"-s", L"5", L"app"}, L"Seconds (-s) are only supported for timer (-n)"},
        {{L"-u", L"app"}, L"Single core scale (-u) requires CPU usage (-c).\n"},
        {{L"-g", L"app"}, L"Running as just a native debugger (-g) requires exception monitoring"},
        {{L"-k", L"app"}, L"Kill after dump is only valid with AeDebug Just-in-Time support (-i).\n"},
        {{L"-x", TempPath(), L"app.exe", std::wstring(2040, L'z')}, L"longer than 2047 characters"},
        {{L"-e", L"-f", std::wstring(1022, L'a'), L"app"}, L"is too long"},
        {{L"app", TempPath() + std::wstring(300, L'd') + L"\\"}, L"The dump folder is too long"},
        {{L"app", TempPath() + std::wstring(300, L'n')}, L"The dump file name is too long"},
        {{L"-x", TempPath() + L"corvane_no_such", L"app.exe"}, L"\nThe directory does not exist: "},
        {{L"-p", L"bogus", L"1", L"app"}, L"Invalid performance format:\n"},
        {{L"-p", L"\\No Such\\Counter", L"1", L"app"}, L"Error opening performance counter \"\\No Such\\Counter\":\n"},
    };
    for (const auto& c : cases) {
        Parser p;
        EXPECT_EQ(p.Parse(c.args), -1);
        EXPECT_TRUE(Contains(p.output, c.message)) << std::string(p.output.begin(), p.output.end());
    }
}

}  // namespace

namespace {

// The cloning rules need a system that can clone: the probe seam stands in.
TEST(ParseCommandLine, CloningValidationMessages) {
    struct Case {
        // Chosen per row, since the same option is refused under one kind of cloning and accepted
        // under the other.
        CloneSupportProbe probe;
        std::vector<std::wstring> args;
        const wchar_t* message;
    } cases[] = {
        {ReflectionOnly, {L"-r", L"-t", L"app"},
         L"Process cloning via reflection (-r) can't be used with process termination (-t) due to OS limitations.\n"},
        {ReflectionOnly, {L"-r", L"-e", L"app"},
         L"Process cloning via reflection (-r) can't be used with process exceptions (-e) due to OS limitations.\n"},
        {ReflectionOnly, {L"-r", L"-l", L"app"},
         L"Process cloning via reflection (-r) can't be used with debug logging (-l) due to OS limitations.\n"},
        {PssOnly, {L"-r", L"-mk", L"app"},
         L"Process cloning via PSS (-r) can't be used with kernel dumping (-mk) due to OS limitations.\n"},
        {ReflectionOnly, {L"-i", L"-r"}, L"When enabling AeDebug Just-in-Time support (-i), only the Triage (-mt)"},
    };
    for (const auto& c : cases) {
        Parser p(c.probe);
        EXPECT_EQ(p.Parse(c.args), -1);
        EXPECT_TRUE(Contains(p.output, c.message)) << std::string(p.output.begin(), p.output.end());
    }
}

}  // namespace

namespace {

// Every option the install road accepts may follow -i directly: the folder
// is then the current one and the option is read as usual.
TEST(ParseCommandLine, InstallAcceptsEachOfItsOptionsDirectly) {
    const std::wstring cwd = CurrentFolder();
    // Options that take a value bring it along, because -i must not mistake that value for its
    // folder.
    const std::vector<std::vector<std::wstring>> followers = {
        {L"-mt"}, {L"-mm"}, {L"-ma"}, {L"/MAC"}, {L"-mp"}, {L"-mc", L"21"}, {L"-md", L"cb.dll"}, {L"-mk"},
        {L"-r"}, {L"-k"}, {L"-cp", L"2"}, {L"-at", L"5"}, {L"-pt"}, {L"-wer"}, {L"-keep", L"3"}, {L"-nobanner"},
    };
    for (const auto& follower : followers) {
        std::vector<std::wstring> args = {L"-i"};
        args.insert(args.end(), follower.begin(), follower.end());
        SCOPED_TRACE(std::string(follower[0].begin(), follower[0].end()));
        // PSS stands in so that -r is accepted; -mk with PSS is refused.
        Parser p(follower[0] == L"-mk" ? NoCloning : PssOnly);
        EXPECT_EQ(p.Parse(args), 0);
        EXPECT_TRUE(p.config.InstallAeDebug);
        // With "-mc 21" or "-keep 3" behind -i, the current folder here shows that neither the
        // option nor its number was read as a dump path.
        EXPECT_EQ(std::wstring(p.config.DumpFolder), cwd);
    }
}

}  // namespace

TEST(ParseCommandLine, UploadAddress) {
    const std::wstring cwd = CurrentFolder();
    const std::wstring url = L"https://o1.ingest.sentry.io/api/42/minidump/?sentry_key=K3Y";
    // The address is stored exactly as typed, and only one may be given. After a missing value or
    // a refused scheme the field stays empty, so no half-accepted address is left in the
    // configuration.
    RunCases({
        {"-upload with a target", {L"-upload", url, L"1234"}, 0,
         [url](const MonitorConfiguration& c) { EXPECT_EQ(c.UploadUrl, url); }},
        {"-upload right after -i", {L"-i", L"-upload", url, L"-ma"}, 0,
         [url, cwd](const MonitorConfiguration& c) {
             EXPECT_TRUE(c.InstallAeDebug);
             EXPECT_EQ(c.UploadUrl, url);
             EXPECT_EQ(std::wstring(c.DumpFolder), cwd);
         }},
        {"-upload without its address", {L"1234", L"-upload"}, -1,
         [](const MonitorConfiguration& c) { EXPECT_TRUE(c.UploadUrl.empty()); }},
        {"-upload twice", {L"-upload", url, L"-upload", url, L"1234"}, -1, nullptr},
        {"-upload of another scheme", {L"-upload", L"ftp://h/x", L"1234"}, -1,
         [](const MonitorConfiguration& c) { EXPECT_TRUE(c.UploadUrl.empty()); }},
    });
    Parser p;
    EXPECT_EQ(p.Parse({L"-upload", L"file://h/x?K3Y", L"1234"}), -1);
    // The whole output is compared, which shows that the refused address, including the key in its
    // query, is not repeated in the message.
    EXPECT_EQ(p.output, L"The upload address (-upload) is refused: only http:// and https:// addresses are supported.\n");
}
