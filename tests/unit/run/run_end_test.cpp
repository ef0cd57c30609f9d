// The end of a monitoring run against threads that are still busy at the
// moment it begins: each is held on an event until the test lets it go, and
// its last act is noted. The end must not return while one is held, and once
// it has returned that last act has happened and the exit code counts what
// the thread counted.
#include <gtest/gtest.h>

#include <string>

#include "monitors/monitor_threads.h"
#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/run_end.h"
#include "run/run_threads.h"
#include "run/target_state.h"
#include "../support/stdout_capture.h"

namespace {

enum class Held {
    MonitorThread,      // in the thread list (a monitor, the debugger thread)
    LetGoDumpThread,    // a dump thread whose starter stopped waiting for it
    CancellationThread, // the real cancellation thread, inside the stop it calls
    RequestCreator,     // a thread outside the list still creating a request
};

struct HeldThread {
    MonitorConfiguration* Config = nullptr;
    HANDLE Release = nullptr;   // the test lets the thread go
    HANDLE Entered = nullptr;   // the thread is where it is held
    bool Counts = false;        // it counts a written dump as its last act
    volatile LONG LastActDone = 0;
};

HeldThread* g_Held = nullptr;

void LastAct(HeldThread& held) {
    if (held.Counts) InterlockedIncrement(&held.Config->DumpsWritten);
    InterlockedExchange(&held.LastActDone, 1);
}

DWORD WINAPI HeldProc(LPVOID parameter) {
    auto& held = *static_cast<HeldThread*>(parameter);
    SetEvent(held.Entered);
    WaitForSingleObject(held.Release, INFINITE);
    LastAct(held);
    if (held.Counts && g_RequestsInCreation > 0) EndRequestCreation();
    return 0;
}

// What the cancellation thread calls once its event is set (the console
// handler in the program).
BOOL WINAPI HeldStop(DWORD) {
    SetEvent(g_Held->Entered);
    WaitForSingleObject(g_Held->Release, INFINITE);
    LastAct(*g_Held);
    return TRUE;
}

struct EndCall {
    MonitorConfiguration* Config;
    int Result = -99;
};

DWORD WINAPI EndProc(LPVOID parameter) {
    auto& call = *static_cast<EndCall*>(parameter);
    RunEndOptions options;
    options.WaitingLineGraceMs = 0;
    call.Result = EndMonitoringRun(*call.Config, options);
    return 0;
}

HANDLE Duplicate(HANDLE thread) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0);
    return copy;
}

TEST(EndMonitoringRun, WaitsForEveryThreadStillBusyWhenItBegins) {
    const struct {
        const char* name;
        Held where;
    } cases[] = {
        {"monitor thread", Held::MonitorThread},
        {"dump thread let go", Held::LetGoDumpThread},
        {"cancellation thread", Held::CancellationThread},
        {"request creator", Held::RequestCreator},
    };
    for (const auto& c : cases) {
        MonitorConfiguration config;
        InitializeConfiguration(config);
        config.DumpLimit = 1;
        ResetEvent(g_QuitEvent);
        g_QuitReason = 0;

        HeldThread held;
        held.Config = &config;
        held.Release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        held.Entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // A let-go dump thread has counted its dump before it let its
        // request go; what is left of it touches only shared state.
        held.Counts = c.where == Held::MonitorThread || c.where == Held::RequestCreator;
        g_Held = &held;

        HANDLE watched = nullptr;  // a handle of the held thread the test keeps
        HANDLE cancelEvent = nullptr;
        if (c.where == Held::CancellationThread) {
            // A pid no process has: the event's name is the test's own.
            g_TargetPid = 0x7FFFF000u + GetCurrentProcessId() % 0x100u;
            wchar_t name[64] = {};
            FormatCancelEventName(name, 64, g_TargetPid);
            cancelEvent = CreateEventW(nullptr, TRUE, TRUE, name);
            SetCancelStop(HeldStop);
            config.ExternalQuitThread = CreateThread(nullptr, 0, ExternalQuitProc, &config, 0, nullptr);
            ASSERT_NE(config.ExternalQuitThread, nullptr);
            watched = Duplicate(config.ExternalQuitThread);
        } else {
            if (c.where == Held::RequestCreator) BeginRequestCreation();
            HANDLE thread = CreateThread(nullptr, 0, HeldProc, &held, 0, nullptr);
            ASSERT_NE(thread, nullptr);
            watched = Duplicate(thread);
            if (c.where == Held::MonitorThread) {
                config.Threads[config.ThreadCount++] = thread;
            } else if (c.where == Held::LetGoDumpThread) {
                AdoptRunThread(thread);
            } else {
                CloseHandle(thread);
            }
        }
        ASSERT_EQ(WaitForSingleObject(held.Entered, 30000), WAIT_OBJECT_0) << c.name;

        StdoutCapture out;
        EndCall call{&config};
        HANDLE end = CreateThread(nullptr, 0, EndProc, &call, 0, nullptr);
        ASSERT_NE(end, nullptr);
        // Correct code can never end here; an end that does not wait for
        // the thread ends within this time.
        EXPECT_EQ(WaitForSingleObject(end, 200), static_cast<DWORD>(WAIT_TIMEOUT)) << c.name;
        SetEvent(held.Release);
        WaitForSingleObject(end, INFINITE);
        const std::wstring text = out.Finish();

        EXPECT_EQ(held.LastActDone, 1) << c.name;
        // The thread itself has ended, not only its last act.
        EXPECT_EQ(WaitForSingleObject(watched, 0), WAIT_OBJECT_0) << c.name;
        const int counted = held.Counts ? 1 : 0;
        EXPECT_EQ(call.Result, counted) << c.name;
        EXPECT_NE(text.find(counted == 1 ? L"Dump count reached.\n" : L"Dump count not reached.\n"),
                  std::wstring::npos)
            << c.name << ": " << text;
        EXPECT_EQ(AdoptedRunThreads(), 0) << c.name;
        EXPECT_EQ(config.ExternalQuitThread, nullptr) << c.name;
        EXPECT_EQ(WaitForSingleObject(config.RunOverEvent, 0), WAIT_OBJECT_0) << c.name;

        CloseHandle(end);
        CloseHandle(watched);
        for (int i = 0; i < config.ThreadCount; ++i) CloseHandle(config.Threads[i]);
        config.ThreadCount = 0;
        if (cancelEvent != nullptr) CloseHandle(cancelEvent);
        SetCancelStop(nullptr);
        g_TargetPid = 0;
        CloseHandle(held.Release);
        CloseHandle(held.Entered);
        g_Held = nullptr;
    }
    ResetEvent(g_QuitEvent);
}

// Threads adopted while the join is under way (a thread on its way out that
// starts another) are joined as well.
TEST(JoinRunThreads, JoinsThreadsAdoptedWhileItWaits) {
    static volatile LONG innerDone = 0;
    innerDone = 0;
    struct Inner {
        static DWORD WINAPI Proc(LPVOID) {
            InterlockedExchange(&innerDone, 1);
            return 0;
        }
    };
    struct Outer {
        static DWORD WINAPI Proc(LPVOID release) {
            WaitForSingleObject(static_cast<HANDLE>(release), INFINITE);
            HANDLE inner = CreateThread(nullptr, 0, Inner::Proc, nullptr, CREATE_SUSPENDED, nullptr);
            AdoptRunThread(inner);
            ResumeThread(inner);
            return 0;
        }
    };
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    AdoptRunThread(CreateThread(nullptr, 0, Outer::Proc, release, 0, nullptr));
    SetEvent(release);
    EXPECT_EQ(JoinRunThreads(), 2);
    EXPECT_EQ(innerDone, 1);
    EXPECT_EQ(AdoptedRunThreads(), 0);
    CloseHandle(release);
}

}  // namespace
