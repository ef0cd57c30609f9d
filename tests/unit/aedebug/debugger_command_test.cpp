/*
 * Checks the command that gets registered as the post-mortem debugger, first as literal text and
 * then as the arguments a started process would see. The BuildDebuggerCommand tests fill a
 * configuration from FreshConfig, pass it on with a program path and a system version number, and
 * compare the result. Where quoting or percent signs matter, StartedArguments plays the platform's
 * part by formatting the command and splitting it. The configurations share one static folder
 * buffer, so a test must be done with one before it makes the next.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "aedebug/debugger_command.h"
#include "run/configuration.h"

namespace {

constexpr const wchar_t* kProgram = L"C:\\Tools\\corvane.exe";

// DumpFolder is a bare pointer, so the text sits in a static buffer that outlives the call. A
// second call overwrites the folder of the configuration returned before it. The folder has to fit
// kDumpFolderChars including its terminator.
MonitorConfiguration FreshConfig(const wchar_t* folder) {
    MonitorConfiguration config;
    InitializeConfiguration(config);
    static wchar_t storage[kDumpFolderChars];
    wcscpy_s(storage, folder);
    config.DumpFolder = storage;
    return config;
}

// The command as the platform starts it: formatted with the crash's process
// id, event handle and information address, then split into arguments.
std::vector<std::wstring> StartedArguments(const std::wstring& command) {
    // The 64 spare characters cover the growth in formatting: 1234 is one character longer than
    // %ld, and a 64-bit address can take 16 digits where %p took two.
    std::vector<wchar_t> line(command.size() + 64);
    // The command itself is the format string, so a percent sign left single in a path would be
    // read as a conversion and shift the three values.
    _snwprintf(line.data(), line.size(), command.c_str(), 1234L, 88L, reinterpret_cast<void*>(0x7ff000));
    // shell32 is loaded here: the core library does not link it.
    using SplitFn = LPWSTR*(WINAPI*)(LPCWSTR, int*);
    auto split = reinterpret_cast<SplitFn>(GetProcAddress(LoadLibraryW(L"shell32.dll"), "CommandLineToArgvW"));
    // An empty list makes the callers' size assertions fail before they index into it.
    if (split == nullptr) return {};
    int count = 0;
    wchar_t** argv = split(line.data(), &count);
    if (argv == nullptr) return {};
    // The strings are copied first because the pointer array and its texts form one block, which
    // the single LocalFree releases.
    std::vector<std::wstring> args(argv, argv + count);
    LocalFree(argv);
    return args;
}

}  // namespace

TEST(BuildDebuggerCommand, FullDumpToFolder) {
    MonitorConfiguration config = FreshConfig(L"c:\\dumps");
    config.DumpFull = true;
    EXPECT_EQ(BuildDebuggerCommand(config, kProgram, 10),
              L"\"C:\\Tools\\corvane.exe\" -ma -j \"c:\\dumps\" %ld %ld %p");
}

// The version number picks the tail of the command: 5 ends it with a literal 0, while 6 already
// gets %p.
TEST(BuildDebuggerCommand, OldSystemsGetNoAddressPlaceholder) {
    MonitorConfiguration config = FreshConfig(L"c:\\dumps");
    config.DumpMini = true;
    EXPECT_EQ(BuildDebuggerCommand(config, kProgram, 5),
              L"\"C:\\Tools\\corvane.exe\" -mm -j \"c:\\dumps\" %ld %ld 0");
    EXPECT_EQ(BuildDebuggerCommand(config, kProgram, 6),
              L"\"C:\\Tools\\corvane.exe\" -mm -j \"c:\\dumps\" %ld %ld %p");
}

TEST(BuildDebuggerCommand, EveryOptionInItsPlace) {
    MonitorConfiguration config = FreshConfig(L"D:\\crash dumps");
    config.DumpTriage = true;
    config.DumpMini = true;
    config.DumpFull = true;
    config.DumpFullCompressed = true;
    config.DumpMiniPlus = true;
    config.DumpCustom = true;
    config.CustomDumpMask = 0x21;
    config.DumpCallback = true;
    config.CallbackLibrary = L"C:\\My Libs\\callback.dll";
    config.KernelDump = true;
    config.ClonePss = true;
    config.CloneReflection = true;  // not carried over
    config.ConcurrencyLimit = 4;    // not carried over
    // Held in milliseconds but written in seconds, so 30000 comes out as 30.
    config.AvoidTimeout = 30000;
    config.ProcessTree = true;
    config.QueueToWer = true;
    config.KillAfterDump = true;
    // The -j option closes the list because its folder must be followed directly by process id,
    // event and address.
    EXPECT_EQ(BuildDebuggerCommand(config, kProgram, 10),
              L"\"C:\\Tools\\corvane.exe\" -mt -mm -ma -mac -mp -mc 21 -md \"C:\\My Libs\\callback.dll\" -mk -r"
              L" -at 30 -pt -wer -k -j \"D:\\crash dumps\" %ld %ld %p");
}

// The mask is written as lower-case hexadecimal without a prefix, and the timeout is divided by
// 1000 and cut: 30999 gives 30 and 999 gives 0. The blanks around each expected text keep 30 from
// matching 300.
TEST(BuildDebuggerCommand, NumbersAreFormattedAsTheParserReadsThem) {
    struct Case {
        DWORD mask;
        int timeoutMs;
        const wchar_t* expected;
    } cases[] = {
        {0x21, 30000, L" -mc 21 -at 30 "},
        {0xFFFFFFFF, 30999, L" -mc ffffffff -at 30 "},
        {0, 999, L" -mc 0 -at 0 "},
        {0x1ABC, 1000, L" -mc 1abc -at 1 "},
    };
    for (const Case& c : cases) {
        MonitorConfiguration config = FreshConfig(L"c:\\d");
        config.DumpCustom = true;
        config.CustomDumpMask = c.mask;
        config.AvoidTimeout = c.timeoutMs;
        std::wstring command = BuildDebuggerCommand(config, kProgram, 10);
        EXPECT_NE(command.find(c.expected), std::wstring::npos) << command;
    }
}

// -keep goes into the registered command, so every post-mortem run bounds
// the folder; without it the command carries no bound.
TEST(BuildDebuggerCommand, KeepIsCarriedOverOnlyWhenGiven) {
    MonitorConfiguration config = FreshConfig(L"c:\\dumps");
    config.DumpFull = true;
    config.KillAfterDump = true;
    EXPECT_EQ(BuildDebuggerCommand(config, kProgram, 10).find(L"-keep"), std::wstring::npos);
    config.KeepDumps = 12;
    const std::wstring command = BuildDebuggerCommand(config, kProgram, 10);
    EXPECT_EQ(command, L"\"C:\\Tools\\corvane.exe\" -ma -k -keep 12 -j \"c:\\dumps\" %ld %ld %p");
    const std::vector<std::wstring> started = StartedArguments(command);
    const std::vector<std::wstring> expected = {L"C:\\Tools\\corvane.exe", L"-ma", L"-k", L"-keep", L"12",
                                                L"-j", L"c:\\dumps", L"1234", L"88"};
    // The address text depends on how the runtime prints %p, so only the nine arguments before it
    // are compared; the size check keeps the range inside the vector.
    ASSERT_GE(started.size(), expected.size());
    EXPECT_EQ(std::vector<std::wstring>(started.begin(), started.begin() + expected.size()), expected);
}

TEST(BuildDebuggerCommand, NoAvoidTimeoutWhenZero) {
    MonitorConfiguration config = FreshConfig(L"c:\\d");
    EXPECT_EQ(BuildDebuggerCommand(config, kProgram, 10).find(L"-at"), std::wstring::npos);
}

// Whatever the folder holds, the started instance receives it unchanged as
// the argument after -j, and the three platform values after it.
TEST(BuildDebuggerCommand, PathsSurviveThePlatformsFormattingAndSplitting) {
    // The folders cover blanks, a closing backslash that would escape the quote after it, and
    // percent signs that look like conversions.
    const wchar_t* folders[] = {
        L"c:\\dumps", L"C:\\Crash Dumps\\today", L"C:\\", L"\\\\server\\share\\", L"C:\\100%\\x", L"C:\\a%sb%p",
    };
    for (const wchar_t* folder : folders) {
        MonitorConfiguration config = FreshConfig(folder);
        config.DumpCallback = true;
        config.CallbackLibrary = L"C:\\50% off\\cb %d.dll";
        std::vector<std::wstring> args =
            StartedArguments(BuildDebuggerCommand(config, L"C:\\Program Files\\Corvane\\corvane.exe", 10));
        // Eight arguments: program, -md, library, -j, folder, process id, event and address.
        ASSERT_EQ(args.size(), 8u) << folder;
        EXPECT_EQ(args[0], L"C:\\Program Files\\Corvane\\corvane.exe");
        EXPECT_EQ(args[1], L"-md");
        EXPECT_EQ(args[2], L"C:\\50% off\\cb %d.dll");
        EXPECT_EQ(args[3], L"-j");
        EXPECT_EQ(args[4], folder);
        EXPECT_EQ(args[5], L"1234");
        EXPECT_EQ(args[6], L"88");
        EXPECT_FALSE(args[7].empty());
    }
}

// Backslashes are doubled only in front of the closing quote, so two at the end become four while
// inner ones stay single. Null gives an empty pair of quotes.
TEST(QuoteCommandPath, QuotesAndEscapes) {
    EXPECT_EQ(QuoteCommandPath(L"c:\\dumps"), L"\"c:\\dumps\"");
    EXPECT_EQ(QuoteCommandPath(L"C:\\"), L"\"C:\\\\\"");
    EXPECT_EQ(QuoteCommandPath(L"C:\\x\\\\"), L"\"C:\\x\\\\\\\\\"");
    EXPECT_EQ(QuoteCommandPath(L"C:\\100%"), L"\"C:\\100%%\"");
    EXPECT_EQ(QuoteCommandPath(nullptr), L"\"\"");
}

// -upload goes into the command before -j, and the started instance gets
// the address unchanged: percent escapes, ampersands, quotes and blanks.
TEST(BuildDebuggerCommand, UploadAddressSurvivesThePlatformsFormattingAndSplitting) {
    const wchar_t* urls[] = {
        L"https://o1.ingest.sentry.io/api/42/minidump/?sentry_key=abc123",
        L"https://x.sp.backtrace.io:6098/post?format=minidump&token=0f%20e%25d",
        L"http://127.0.0.1:8080/submit?a=%s%d%p&b=\"q\"",
        L"http://h/p?x=a b\\",
    };
    for (const wchar_t* url : urls) {
        MonitorConfiguration config = FreshConfig(L"C:\\dumps");
        config.DumpMini = true;
        config.UploadUrl = url;
        const std::wstring command = BuildDebuggerCommand(config, kProgram, 10);
        // A missing -upload yields npos, which is not less than any position, so the check fails
        // then too.
        EXPECT_LT(command.find(L" -upload "), command.find(L" -j ")) << command;
        std::vector<std::wstring> args = StartedArguments(command);
        ASSERT_EQ(args.size(), 9u) << command;
        EXPECT_EQ(args[1], L"-mm");
        EXPECT_EQ(args[2], L"-upload");
        EXPECT_EQ(args[3], url) << command;
        EXPECT_EQ(args[4], L"-j");
        EXPECT_EQ(args[5], L"C:\\dumps");
        EXPECT_EQ(args[6], L"1234");
    }
}

TEST(BuildDebuggerCommand, NoUploadWithoutAnAddress) {
    MonitorConfiguration config = FreshConfig(L"c:\\d");
    EXPECT_EQ(BuildDebuggerCommand(config, kProgram, 10).find(L"-upload"), std::wstring::npos);
}
