/*
 * Runs WaitForQuit through a table of end conditions, each once as a poll and once with a 20 ms
 * wait. Every pass sets the global target handle, exit flag and quit event before the call, then
 * checks both the returned code and the exit flag. At the end the target handle is put back and
 * the flag and event are cleared.
 */
#include <gtest/gtest.h>

#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/target_state.h"

namespace {

// The end conditions of a run against both forms of WaitForQuit: the poll
// (no time-out, the debugger loop's form) and a timed wait must agree.
TEST(WaitForQuit, PollAndTimedWaitReportTheSameEnd) {
    enum class Target { Running, Exited, Unusable, None };
    const struct {
        const char* name;
        Target target;
        bool quit;
        bool limitReached;
        DWORD expected;
        bool exitedAfter;
    } cases[] = {
        {"nothing ended", Target::Running, false, false, WAIT_TIMEOUT, false},
        {"dump limit", Target::Running, false, true, kWaitRunOver, false},
        {"target ended", Target::Exited, false, false, kWaitRunOver, true},
        {"quit", Target::Running, true, false, WAIT_OBJECT_0, false},
        {"target ended and quit: the checks come first", Target::Exited, true, false, kWaitRunOver, true},
        {"unusable target handle", Target::Unusable, false, false, WAIT_TIMEOUT, false},
        {"unusable target handle and quit", Target::Unusable, true, false, WAIT_OBJECT_0, false},
        {"no target", Target::None, true, false, WAIT_OBJECT_0, false},
    };
    const HANDLE savedTarget = g_TargetProcess;
    for (const auto& c : cases) {
        for (DWORD timeout : {0u, 20u}) {
            MonitorConfiguration config;
            InitializeConfiguration(config);
            config.DumpLimit = 1;
            // With a limit of 1, a count of 1 has reached it and 0 has not.
            config.DumpCount = c.limitReached ? 1 : 0;
            // A manual-reset event stands in for the process handle.
            HANDLE process = CreateEventW(nullptr, TRUE, c.target == Target::Exited, nullptr);
            if (c.target == Target::Unusable) {
                // The closed handle's value stays in use as the target, so a wait on it fails
                // instead of timing out.
                CloseHandle(process);
                g_TargetProcess = process;
            } else {
                g_TargetProcess = c.target == Target::None ? INVALID_HANDLE_VALUE : process;
            }
            // Cleared on each pass, or a true left by an exited target would carry into later
            // cases.
            g_TargetExited = false;
            if (c.quit) SetEvent(g_QuitEvent); else ResetEvent(g_QuitEvent);

            EXPECT_EQ(WaitForQuit(config, timeout), c.expected) << c.name << ", time-out " << timeout;
            EXPECT_EQ(g_TargetExited, c.exitedAfter) << c.name << ", time-out " << timeout;

            // The unusable handle was closed above and must not be closed twice.
            if (c.target != Target::Unusable) CloseHandle(process);
        }
    }
    ResetEvent(g_QuitEvent);
    g_TargetExited = false;
    g_TargetProcess = savedTarget;
}

}  // namespace
