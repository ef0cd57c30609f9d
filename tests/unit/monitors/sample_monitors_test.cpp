// The commit, performance-counter and hung-window monitors' logic, and the
// common contract of the monitor thread procedures.
#include <gtest/gtest.h>

#include <pdh.h>

#include "../support/stdout_capture.h"
#include "monitors/commit_monitor.h"
#include "monitors/hung_window_monitor.h"
#include "monitors/monitor_threads.h"
#include "monitors/pause.h"
#include "monitors/perf_counter_monitor.h"
#include "run/configuration.h"
#include "run/quit_state.h"

TEST(CommitMegabytes, WholeMegabytesTruncated) {
    EXPECT_EQ(CommitMegabytes((1u << 20) - 1), 0u);
    EXPECT_EQ(CommitMegabytes(1u << 20), 1u);
    EXPECT_EQ(CommitMegabytes(static_cast<SIZE_T>(600) << 20 | 12345), 600u);
    EXPECT_EQ(CommitMegabytes(static_cast<SIZE_T>(5) << 40), 5u << 20);
}

TEST(CommitConditionMet, AboveAndBelow) {
    EXPECT_TRUE(CommitConditionMet(600, 500, false));
    EXPECT_TRUE(CommitConditionMet(500, 500, false));
    EXPECT_FALSE(CommitConditionMet(499, 500, false));
    EXPECT_TRUE(CommitConditionMet(99, 100, true));
    EXPECT_FALSE(CommitConditionMet(100, 100, true));
}

TEST(FormatCommitLine, ValueRightAlignedInSeven) {
    EXPECT_EQ(FormatCommitLine(600), L"Commit:     600Mb\n");
    EXPECT_EQ(FormatCommitLine(0), L"Commit:       0Mb\n");
    EXPECT_EQ(FormatCommitLine(12345678), L"Commit:  12345678Mb\n");
}

TEST(CounterConditionMet, SignedComparisons) {
    EXPECT_TRUE(CounterConditionMet(100, 100, false));
    EXPECT_FALSE(CounterConditionMet(99, 100, false));
    EXPECT_FALSE(CounterConditionMet(100, 100, true));
    EXPECT_TRUE(CounterConditionMet(99, 100, true));
    EXPECT_TRUE(CounterConditionMet(-5, -10, false));
    EXPECT_TRUE(CounterConditionMet(-11, -10, true));
    EXPECT_TRUE(CounterConditionMet(0, 5, true));  // a failed read (0) meets -pl with a positive threshold
}

TEST(FormatCounterLine, ValueRightAlignedInEightWithSignPlace) {
    EXPECT_EQ(FormatCounterLine(42), L"Counter:       42\n");
    EXPECT_EQ(FormatCounterLine(-42), L"Counter:      -42\n");
    EXPECT_EQ(FormatCounterLine(123456789012LL), L"Counter:  123456789012\n");
}

TEST(ReadPerfCounter, NoQueryIsAFailedReadOfZero) {
    MonitorConfiguration config;
    InitializeConfiguration(config);
    LONGLONG value = 77;
    EXPECT_FALSE(ReadPerfCounter(config, &value));
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(ReadPerfCounter(config, nullptr));
}

TEST(TakeCounterSample, UnreadSampleIsSkippedAndSaidOnce) {
    // A failed read leaves 0, which meets -pl 5: it must not be taken for a value.
    MonitorConfiguration config;
    InitializeConfiguration(config);
    wcscpy_s(config.PerfCounterName, L"\\Process(x)\\Handle Count");
    config.PerfThreshold = 5;
    config.PerfBelow = true;
    config.ThresholdSeconds = 1;
    config.DumpLimit = 0;  // a dump it did try would be refused quietly
    bool reported = false;
    StdoutCapture capture;
    EXPECT_FALSE(TakeCounterSample(config, reported));
    EXPECT_FALSE(TakeCounterSample(config, reported));
    std::wstring text = capture.Finish();
    const std::wstring line =
        L"]Counter: \\Process(x)\\Handle Count could not be read; samples that cannot be read are skipped.\n";
    const size_t at = text.find(line);
    EXPECT_NE(at, std::wstring::npos) << text;
    EXPECT_EQ(text.find(line, at + line.size()), std::wstring::npos) << text;
    EXPECT_EQ(text.find(L"Counter:  "), std::wstring::npos) << text;
}

TEST(ReadPerfCounter, ReadsTheOpenedCounter) {
    MonitorConfiguration config;
    InitializeConfiguration(config);
    ASSERT_EQ(PdhOpenQueryW(nullptr, 0, &config.PerfQuery), ERROR_SUCCESS);
    ASSERT_EQ(PdhAddCounterW(config.PerfQuery, L"\\System\\System Up Time", 0, &config.PerfCounter),
              ERROR_SUCCESS);
    PdhCollectQueryData(config.PerfQuery);
    LONGLONG value = -1;
    EXPECT_TRUE(ReadPerfCounter(config, &value));
    EXPECT_GT(value, 0);
    PdhCloseQuery(config.PerfQuery);
}

TEST(PauseMilliseconds, SaturatesInsteadOfWrapping) {
    EXPECT_EQ(PauseMilliseconds(10), 10000u);
    EXPECT_EQ(PauseMilliseconds(4294967u), 4294967000u);
    EXPECT_EQ(PauseMilliseconds(4294968u), INFINITE - 1);
    EXPECT_EQ(PauseMilliseconds(0xFFFFFFFFu), INFINITE - 1);
    EXPECT_EQ(PauseMilliseconds(10, 20), 200u);
    EXPECT_EQ(PauseMilliseconds(0xFFFFFFFFu, 2), INFINITE - 1);
}

namespace {

// The tests' clock: a sample every 5 ms, a second of a pause 20 ms, so that
// a pause is told from the sample period without waiting whole seconds.
MonitorPacing TestPacing() {
    MonitorPacing pacing;
    pacing.SampleMs = 5;
    pacing.SecondMs = 20;
    return pacing;
}

DWORD WINAPI ReachDumpCountSoon(LPVOID parameter) {
    Sleep(30);
    MonitorConfiguration* config = static_cast<MonitorConfiguration*>(parameter);
    InterlockedExchange(&config->DumpCount, config->DumpLimit);
    return 0;
}

}  // namespace

TEST(PauseAfterDump, WaitsThePauseAndEndsSoonAfterTheRunIsOver) {
    MonitorConfiguration config;
    InitializeConfiguration(config);
    config.DumpLimit = 2;
    const MonitorPacing pacing = TestPacing();
    EXPECT_EQ(PauseAfterDump(config, 0, pacing), static_cast<DWORD>(WAIT_TIMEOUT));
    // While the run goes on, the whole pause is waited (tick counts move in
    // steps of up to 16 ms).
    const ULONGLONG paused = GetTickCount64();
    EXPECT_EQ(PauseAfterDump(config, 5, pacing), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_GE(GetTickCount64() - paused, 100u - 16u);

    // The dump count reached during a pause of a day in test seconds is
    // noticed at the next slice, not after the whole pause.
    HANDLE helper = CreateThread(nullptr, 0, ReachDumpCountSoon, &config, 0, nullptr);
    ASSERT_NE(helper, nullptr);
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(PauseAfterDump(config, 86400, pacing), kWaitRunOver);
    EXPECT_LT(GetTickCount64() - start, 10000u);
    WaitForSingleObject(helper, INFINITE);
    CloseHandle(helper);
}

// The sample after a dump comes the pause plus the sample period later;
// a sample that asks for no dump is followed one period later.
TEST(RunSampleLoop, PausesAfterADumpBeforeTheNextSample) {
    MonitorConfiguration config;
    InitializeConfiguration(config);
    config.DumpLimit = 1;
    ULONGLONG taken[3] = {};
    int samples = 0;
    RunSampleLoop(
        config, 10,
        [&] {
            taken[samples] = GetTickCount64();
            if (++samples < 3) return samples == 1;  // the first sample dumps
            InterlockedExchange(&config.DumpCount, config.DumpLimit);
            return false;
        },
        TestPacing());
    ASSERT_EQ(samples, 3);
    EXPECT_GE(taken[1] - taken[0], 200u + 5u - 16u);
    EXPECT_LT(taken[2] - taken[1], 200u - 16u) << "no pause without a dump";
}

TEST(RunSampleLoop, SamplesUntilTheRunIsOver) {
    MonitorConfiguration config;
    InitializeConfiguration(config);
    config.DumpLimit = 1;
    int samples = 0;
    // The second sample reports a dump and reaches the count: the pause
    // after it ends the loop, so no third sample is taken.
    RunSampleLoop(
        config, 60,
        [&] {
            ++samples;
            if (samples < 2) return false;
            InterlockedExchange(&config.DumpCount, config.DumpLimit);
            return true;
        },
        TestPacing());
    EXPECT_EQ(samples, 2);

    // A run that is over before the first period takes no sample.
    samples = 0;
    RunSampleLoop(config, 0, [&] { return ++samples > 0; }, TestPacing());
    EXPECT_EQ(samples, 0);
}

TEST(FindHungWindow, NoWindowOfAProcessWithoutWindows) {
    // This test program has no windows; nothing of it can be hung.
    EXPECT_EQ(FindHungWindow(GetCurrentProcessId()), nullptr);
}

TEST(MonitorThreads, NullConfigurationFails) {
    LPTHREAD_START_ROUTINE procs[] = {CPUThreadProc, CommitThreadProc, PerfCounterThreadProc,
                                      HungWindowThreadProc, TimedThreadProc, ETWThreadProc};
    for (auto proc : procs) EXPECT_EQ(proc(nullptr), 0xFFFFFFFFu);
}

TEST(MonitorThreads, EndAtOnceWhenTheDumpCountIsReached) {
    MonitorConfiguration config;
    InitializeConfiguration(config);
    config.DumpLimit = 0;  // DumpCount 0 has reached it: the first wait ends the run
    config.ThresholdSeconds = 10;
    config.CpuThreshold = 0;
    config.CommitThreshold = 0;
    config.PerfThreshold = 0;
    LPTHREAD_START_ROUTINE procs[] = {CPUThreadProc, CommitThreadProc, PerfCounterThreadProc,
                                      HungWindowThreadProc, TimedThreadProc};
    for (auto proc : procs) EXPECT_EQ(proc(&config), 0u);
}

TEST(TimedThreadProc, ZeroSecondsFails) {
    MonitorConfiguration config;
    InitializeConfiguration(config);
    config.ThresholdSeconds = 0;
    EXPECT_EQ(TimedThreadProc(&config), 0xFFFFFFFFu);
}
