#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "../support/stdout_capture.h"
#include "monitors/summary.h"
#include "run/configuration.h"
#include "run/target_state.h"

namespace {

// Allocates the full capacity asked for, not just the length of the text, so a later test can copy
// a different folder into the same buffer. The memory comes from calloc, so whoever releases it
// must use free.
wchar_t* OwnedText(size_t chars, const wchar_t* text) {
    auto* buffer = static_cast<wchar_t*>(calloc(chars, sizeof(wchar_t)));
    wcscpy_s(buffer, chars, text);
    return buffer;
}

// A record as the parser leaves it for a monitored target, with the folder
// fixed so the text does not depend on the current directory.
struct SummaryRecord {
    MonitorConfiguration config;
    SummaryRecord() {
        InitializeConfiguration(config);
        // Set after InitializeConfiguration, so that initialisation cannot replace it. The folder
        // has no trailing backslash here, yet the expected summaries show one, so the tests also
        // cover its being added.
        config.DumpFolder = OwnedText(kDumpFolderChars, L"C:\\dumps");
    }
    // Changes the record, since the defaults are written into config before the text is built. A
    // null name gives a "Monitoring PID:" line instead of "Process:", and a null image leaves out
    // the image line.
    std::wstring Render(const wchar_t* name = L"notepad.exe", DWORD pid = 4242, const wchar_t* image = nullptr) {
        ApplyDefaults(config);
        return RenderSummary(config, name, pid, image);
    }
};

// Matches anywhere in the text, so callers put a newline before and after a row when it must match
// as a whole line.
bool Contains(const std::wstring& text, const std::wstring& part) {
    return text.find(part) != std::wstring::npos;
}

TEST(Summary, CpuThresholdGivesTheWholeBlock) {  // -c 20 notepad.exe
    SummaryRecord r;
    r.config.TriggersConfigured = true;
    r.config.CpuThreshold = 20;
    // Compares the entire text, which fixes the row order and the column of the values, and shows
    // that unset options add no extra rows. With no include filter a single "*" is listed, while
    // an empty exclude list shows only its heading.
    EXPECT_EQ(r.Render(),
              L"Process:               notepad.exe (4242)\n"
              L"CPU threshold:         >= 20% of system\n"
              L"Performance counter:   n/a\n"
              L"Commit threshold:      n/a\n"
              L"Threshold seconds:     10\n"
              L"Hung window check:     Disabled\n"
              L"Log debug strings:     Disabled\n"
              L"Exception monitor:     Disabled\n"
              L"Exception filter:      [Includes]\n"
              L"                       *\n"
              L"                       [Excludes]\n"
              L"Terminate monitor:     Disabled\n"
              L"Cloning type:          Disabled\n"
              L"Concurrent limit:      n/a\n"
              L"Avoid outage:          n/a\n"
              L"Number of dumps:       1\n"
              L"Dump folder:           C:\\dumps\\\n"
              L"Dump filename/mask:    PROCESSNAME_YYMMDD_HHMMSS\n"
              L"Queue to WER:          Disabled\n"
              L"Kill after dump:       Disabled\n"
              L"\n"
              L"\n"
              L"Press Ctrl-C to end monitoring without terminating the process.\n"
              L"\n");
}

TEST(Summary, BelowSingleCoreCpu) {  // -cl 5 -u
    SummaryRecord r;
    r.config.TriggersConfigured = true;
    r.config.CpuThreshold = 5;
    r.config.CpuBelow = true;
    r.config.CpuSingleCore = true;
    // The below form is strict: 5 with CpuBelow reads "< 5%", whereas the normal form includes the
    // threshold and reads ">=".
    EXPECT_TRUE(Contains(r.Render(), L"\nCPU threshold:         < 5% of single core\n"));
}

TEST(Summary, TimedTriggerShowsItsSeconds) {  // -n 3 -s 5
    SummaryRecord r;
    r.config.TriggersConfigured = true;
    r.config.TimedTrigger = true;
    r.config.DumpLimit = 3;
    // Differs from the default of 10, so the test also shows that ApplyDefaults keeps a value
    // already set.
    r.config.ThresholdSeconds = 5;
    std::wstring text = r.Render();
    EXPECT_TRUE(Contains(text, L"\nThreshold seconds:     5\n"));
    EXPECT_TRUE(Contains(text, L"\nCPU threshold:         n/a\n"));
    EXPECT_TRUE(Contains(text, L"\nNumber of dumps:       3\n"));
}

TEST(Summary, SecondsAreNotApplicableWithoutAThreshold) {  // -e only
    SummaryRecord r;
    r.config.TriggersConfigured = true;
    r.config.ExceptionMode = 2;
    // An exception trigger samples nothing over time, so the row reads n/a rather than the default
    // number of seconds.
    EXPECT_TRUE(Contains(r.Render(), L"\nThreshold seconds:     n/a\n"));
}

// The limit and outage rows carry values only when a clone type is chosen. In the first case the
// limit is 1 but still prints n/a; with reflection the same 1 is printed, and outage changes from
// n/a to Disabled.
TEST(Summary, CloningShowsLimitAndOutage) {
    struct Case {
        bool pss, reflection, avoid;
        int limit;
        const wchar_t* expected;
    } cases[] = {
        {false, false, false, 1,
         L"Cloning type:          Disabled\nConcurrent limit:      n/a\nAvoid outage:          n/a\n"},
        {false, true, false, 1,
         L"Cloning type:          Reflection\nConcurrent limit:      1\nAvoid outage:          Disabled\n"},
        {true, false, true, 4,
         L"Cloning type:          PSS\nConcurrent limit:      4\nAvoid outage:          Enabled\n"},
    };
    // Each case gets a new record, so settings and applied defaults from one cannot leak into the
    // next.
    for (const Case& c : cases) {
        SummaryRecord r;
        r.config.TriggersConfigured = true;
        r.config.CpuThreshold = 50;
        r.config.ClonePss = c.pss;
        r.config.CloneReflection = c.reflection;
        r.config.AvoidOutage = c.avoid;
        r.config.ConcurrencyLimit = c.limit;
        EXPECT_TRUE(Contains(r.Render(), c.expected)) << c.expected;
    }
}

// The breakpoint flag is negative: false adds "+Breakpoints". Mode 0 prints Disabled even with the
// flag false, so the suffix depends on the mode as well.
TEST(Summary, ExceptionModes) {
    struct Case {
        int mode;
        bool ignoreBreakpoints;
        const wchar_t* expected;
    } cases[] = {
        {1, false, L"Exception monitor:     First Chance+Unhandled+Breakpoints\n"},  // -e 1 -b
        {1, true, L"Exception monitor:     First Chance+Unhandled\n"},
        {2, false, L"Exception monitor:     Unhandled+Breakpoints\n"},
        {2, true, L"Exception monitor:     Unhandled\n"},
        {0, false, L"Exception monitor:     Disabled\n"},
    };
    for (const Case& c : cases) {
        SummaryRecord r;
        r.config.TriggersConfigured = true;
        r.config.ExceptionMode = c.mode;
        r.config.IgnoreBreakpoints = c.ignoreBreakpoints;
        // The newline ending each expected row matters: without it, "Unhandled" would also match
        // "Unhandled+Breakpoints".
        EXPECT_TRUE(Contains(r.Render(), c.expected)) << c.expected;
    }
}

TEST(Summary, FiltersInListOrder) {
    SummaryRecord r;
    r.config.TriggersConfigured = true;
    r.config.ExceptionMode = 1;
    // A configured include filter replaces the "*" row instead of joining it, and both lists keep
    // their insertion order.
    r.config.IncludeFilters = {L"*Access*", L"*C0000005*"};
    r.config.ExcludeFilters = {L"*Breakpoint*"};
    EXPECT_TRUE(Contains(r.Render(),
                         L"Exception filter:      [Includes]\n"
                         L"                       *Access*\n"
                         L"                       *C0000005*\n"
                         L"                       [Excludes]\n"
                         L"                       *Breakpoint*\n"
                         L"Terminate monitor:     Disabled\n"));
}

TEST(Summary, OptionalLinesAppearOnlyWhenConfigured) {
    SummaryRecord plain;
    plain.config.TriggersConfigured = true;
    plain.config.CommitThreshold = 1000;
    std::wstring text = plain.Render(nullptr, 512, nullptr);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(L"Monitoring PID:        512\n", 0), 0u);
    for (const wchar_t* absent : {L"Process image:", L"Performance threshold:", L"Module Load:", L"Module Unload:",
                                  L"Thread Create:", L"Thread Exit:", L".NET EE suspend threshold:"}) {
        EXPECT_FALSE(Contains(text, absent)) << absent;
    }
    EXPECT_TRUE(Contains(text, L"\nCommit threshold:      >= 1000 MB\n"));

    SummaryRecord full;
    full.config.TriggersConfigured = true;
    full.config.PerfCounterPath = L"\\Processor(_Total)\\% Processor Time";
    // Larger than 32 bits can hold, so a narrowed value would print as a different number.
    full.config.PerfThreshold = 123456789012LL;
    full.config.PerfBelow = true;
    full.config.CommitThreshold = 200;
    full.config.CommitBelow = true;
    // Setting just one of the pair brings out both module rows, with Load shown as Disabled. The
    // thread pair below behaves the same way.
    full.config.ModuleUnloadTrigger = true;
    full.config.ThreadCreateTrigger = true;
    full.config.GcSuspendThreshold = 500;
    full.config.DebugStrings = true;
    full.config.HungWindow = true;
    full.config.TerminationTrigger = true;
    full.config.QueueToWer = true;
    full.config.KillAfterDump = true;
    text = full.Render(L"app.exe", 77, L"C:\\apps\\app.exe");
    EXPECT_TRUE(Contains(text,
                         L"Process:               app.exe (77)\n"
                         L"Process image:         C:\\apps\\app.exe\n"
                         L"CPU threshold:         n/a\n"
                         L"Performance counter:   \\Processor(_Total)\\% Processor Time\n"
                         L"Performance threshold: < 123456789012\n"
                         L"Commit threshold:      < 200 MB\n"
                         L"Threshold seconds:     10\n"
                         L"Hung window check:     Enabled\n"
                         L"Log debug strings:     Enabled\n"
                         L"Module Load:           Disabled\n"
                         L"Module Unload:         Enabled\n"
                         L"Thread Create:         Enabled\n"
                         L"Thread Exit:           Disabled\n"));
    // A second contiguous block, because the exception rows between the two are not checked here.
    // It places the suspend threshold row between the outage and dump count rows.
    EXPECT_TRUE(Contains(text,
                         L"Terminate monitor:     Enabled\n"
                         L"Cloning type:          Disabled\n"
                         L"Concurrent limit:      n/a\n"
                         L"Avoid outage:          n/a\n"
                         L".NET EE suspend threshold:      500\n"
                         L"Number of dumps:       1\n"));
    EXPECT_TRUE(Contains(text, L"Queue to WER:          Enabled\nKill after dump:       Enabled\n"));
}

TEST(PrintSummary, NoTriggerPrintsNothingButSetsTheEvent) {  // -ma 4572
    SummaryRecord r;
    ApplyDefaults(r.config);
    StdoutCapture capture;
    EXPECT_TRUE(PrintSummary(r.config));
    EXPECT_EQ(capture.Finish(), L"");
    // A zero timeout only polls, so the event must already be set when PrintSummary returns, even
    // though nothing was printed.
    EXPECT_EQ(WaitForSingleObject(r.config.SummaryPrintedEvent, 0), WAIT_OBJECT_0);
}

TEST(PrintSummary, RunsOnceAndPrintsValuesLiterally) {
    SummaryRecord r;
    r.config.TriggersConfigured = true;
    r.config.CpuThreshold = 90;
    // The folder contains "%d" and "%s", which would be altered if the finished text were used as
    // a printf format.
    wcscpy_s(r.config.DumpFolder, kDumpFolderChars, L"C:\\100%done %s");
    ApplyDefaults(r.config);
    const wchar_t* savedName = g_TargetName;
    DWORD savedPid = g_TargetPid;
    g_TargetName = L"notepad.exe";
    g_TargetPid = 99;

    StdoutCapture capture;
    EXPECT_TRUE(PrintSummary(r.config));
    // The second call on the same record returns false and must print nothing; the last check
    // searches from position 1 for a repeated block.
    EXPECT_FALSE(PrintSummary(r.config));
    std::wstring out = capture.Finish();
    g_TargetName = savedName;
    g_TargetPid = savedPid;

    EXPECT_EQ(out.rfind(L"Process:               notepad.exe (99)\n", 0), 0u) << out;
    EXPECT_NE(out.find(L"\nCPU threshold:         >= 90% of system\n"), std::wstring::npos) << out;
    EXPECT_NE(out.find(L"\nDump folder:           C:\\100%done %s\\\n"), std::wstring::npos) << out;
    // Printed once only.
    EXPECT_EQ(out.find(L"Process:", 1), std::wstring::npos) << out;
}

}  // namespace

TEST(Summary, UploadAddressWithoutItsKey) {  // -c 20 -upload https://...?sentry_key=K3Y notepad.exe
    SummaryRecord r;
    r.config.TriggersConfigured = true;
    r.config.CpuThreshold = 20;
    r.config.UploadUrl = L"https://o1.ingest.sentry.io:8443/api/42/minidump/?sentry_key=K3Y";
    const std::wstring text = r.Render();
    EXPECT_TRUE(Contains(text, L"Queue to WER:          Disabled\n"
                               L"Upload to:             https://o1.ingest.sentry.io:8443/api/42/minidump/\n"
                               L"Kill after dump:       Disabled\n"))
        << text;
    EXPECT_FALSE(Contains(text, L"K3Y")) << text;
    r.config.UploadUrl.clear();
    EXPECT_FALSE(Contains(r.Render(), L"Upload to:"));
}
