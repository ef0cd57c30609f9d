// How a target program talks to the test harness: every line is flushed at
// once, so that a test reads it while the target runs. The first line is
// "pid <id>"; "ready" follows once the target has set up what it was asked
// to (the harness waits for both before the test goes on).
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdio>

// Where Say writes besides standard output: a target started by a debugger,
// whose standard output is not the test's, sends its lines to a file
// (g_SayLog) and may keep them off standard output (g_SayQuiet), which it
// shares with that debugger.
inline FILE* g_SayLog = nullptr;
inline bool g_SayQuiet = false;

// Writes printf-style text (the caller ends its lines with "\n").
inline void Say(const char* format, ...) {
    va_list args;
    if (!g_SayQuiet) {
        va_start(args, format);
        vprintf(format, args);
        va_end(args);
        fflush(stdout);
    }
    if (g_SayLog) {
        va_start(args, format);
        vfprintf(g_SayLog, format, args);
        va_end(args);
        fflush(g_SayLog);
    }
}

// The first line: "pid <id>".
inline void SayPid() {
    Say("pid %lu\n", GetCurrentProcessId());
}

// The line that tells the harness the target is set up: "ready".
inline void SayReady() {
    Say("ready\n");
}
