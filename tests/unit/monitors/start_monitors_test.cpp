#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "../support/stdout_capture.h"
#include "app/console_control.h"
#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/target_state.h"
#include "monitors/monitor_threads.h"
#include "monitors/start_monitors.h"

namespace {

using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE thread, PWSTR* description);

std::wstring Description(HANDLE thread) {
    auto get = reinterpret_cast<GetThreadDescriptionFn>(
        GetProcAddress(GetModuleHandleW(L"Kernel32.dll"), "GetThreadDescription"));
    PWSTR text = nullptr;
    if (get == nullptr || FAILED(get(thread, &text)) || text == nullptr) return L"<none>";
    std::wstring description = text;
    LocalFree(text);
    return description;
}

TEST(CancelEventName, IsPerProcessId) {
    wchar_t name[260];
    FormatCancelEventName(name, 260, 512);
    EXPECT_STREQ(name, L"Corvane-512");
    FormatCancelEventName(name, 260, 4294967295u);
    EXPECT_STREQ(name, L"Corvane-4294967295");
    wchar_t small[8];
    FormatCancelEventName(small, 8, 512);  // cut, never overrun
    EXPECT_STREQ(small, L"Corvane");
}

// The monitors see the run as over at once (dump limit 0), so they end by
// themselves. The cancellation thread waits on its event for the rest of the
// test program, so its record is never freed.
class StartMonitorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitializeConfiguration(config);
        config.DumpLimit = 0;
    }
    MonitorConfiguration& config = *new MonitorConfiguration;
};

TEST_F(StartMonitorsTest, NoTriggerStartsOnlyTheCancellationThread) {
    StdoutCapture capture;
    EXPECT_EQ(StartMonitors(config), 0);
    EXPECT_EQ(capture.Finish(), L"");
    EXPECT_EQ(config.ThreadCount, 0);
    EXPECT_EQ(WaitForSingleObject(config.SummaryPrintedEvent, 0), WAIT_OBJECT_0);
    // The defaults were applied before the summary.
    EXPECT_TRUE(config.DumpMini);
    EXPECT_EQ(config.ThresholdSeconds, 10);
}

TEST_F(StartMonitorsTest, CpuThenCommitAfterTheDebuggerThread) {
    HANDLE debugger = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // a signalled stand-in
    config.Threads[0] = debugger;
    config.ThreadCount = 1;
    config.DumpLimit = 5;  // the monitors run until the quit below
    config.TriggersConfigured = true;
    config.CommitThreshold = 100000;
    config.CpuThreshold = 100;

    StdoutCapture capture;
    EXPECT_EQ(StartMonitors(config), 2);
    std::wstring out = capture.Finish();
    ASSERT_EQ(config.ThreadCount, 3);
    EXPECT_EQ(config.Threads[0], debugger);
    // Each monitor names itself first; read the names while they run.
    std::wstring first, second;
    for (int i = 0; i < 500 && (first.empty() || second.empty()); ++i) {
        Sleep(10);
        first = Description(config.Threads[1]);
        second = Description(config.Threads[2]);
    }
    EXPECT_EQ(first, L"Corvane CPU");
    EXPECT_EQ(second, L"Corvane Memory Commit");

    SetEvent(g_QuitEvent);
    EXPECT_EQ(WaitForMonitors(config), 3);
    ResetEvent(g_QuitEvent);
    EXPECT_NE(out.find(L"CPU threshold:         >= 100% of system\n"), std::wstring::npos) << out;
    EXPECT_NE(out.find(L"Commit threshold:      >= 100000 MB\n"), std::wstring::npos) << out;
    for (int i = 1; i < config.ThreadCount; ++i) CloseHandle(config.Threads[i]);
    CloseHandle(debugger);
}

// The cancellation thread on a process id of its own, so the event name
// clashes with nothing else.
class ExternalQuit : public ::testing::Test {
protected:
    void SetUp() override {
        InitializeConfiguration(config);
        config.DumpLimit = 5;
        savedPid = g_TargetPid;
        g_TargetPid = 0x7000000 + GetCurrentProcessId();
        FormatCancelEventName(name, 260, g_TargetPid);
        // As the entry point does before the monitors start.
        SetCancelStop(ConsoleCtrlHandler);
    }
    void TearDown() override {
        g_TargetPid = savedPid;
        ResetEvent(g_QuitEvent);
        g_QuitReason = 0;
        ResetEvent(g_Config.RunOverEvent);
    }
    HANDLE OpenWhenCreated() {
        HANDLE event = nullptr;
        for (int i = 0; i < 2000 && event == nullptr; ++i) {
            event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
            if (event == nullptr) Sleep(5);
        }
        return event;
    }
    MonitorConfiguration config;
    DWORD savedPid = 0;
    wchar_t name[260] = {};
};

TEST_F(ExternalQuit, SettingTheEventActsAsCtrlC) {
    // The run is over as far as the handler's wait is concerned, so it
    // returns instead of ending the process.
    SetEvent(g_Config.RunOverEvent);
    StdoutCapture capture;
    HANDLE thread = CreateThread(nullptr, 0, ExternalQuitProc, &config, 0, nullptr);
    HANDLE event = OpenWhenCreated();
    ASSERT_NE(event, nullptr);
    SetEvent(event);
    ASSERT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
    std::wstring out = capture.Finish();
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(g_QuitReason, 8);  // Ctrl+C's time limit
    EXPECT_NE(out.find(L"\n^C\n"), std::wstring::npos) << out;
    CloseHandle(event);
    CloseHandle(thread);
}

TEST_F(ExternalQuit, QuitEndsTheThreadQuietly) {
    StdoutCapture capture;
    HANDLE thread = CreateThread(nullptr, 0, ExternalQuitProc, &config, 0, nullptr);
    HANDLE event = OpenWhenCreated();
    ASSERT_NE(event, nullptr);
    SetEvent(g_QuitEvent);
    ASSERT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(capture.Finish(), L"");
    EXPECT_EQ(g_QuitReason, 0);
    CloseHandle(event);
    CloseHandle(thread);
}

TEST_F(ExternalQuit, NullConfiguration) {
    EXPECT_EQ(ExternalQuitProc(nullptr), 0xFFFFFFFFu);
}

}  // namespace
