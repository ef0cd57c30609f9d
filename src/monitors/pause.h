// The pause after a dump, for the monitors that wait -s seconds before they
// sample again.
#pragma once

#include <windows.h>

struct MonitorConfiguration;

// seconds x 1000, saturating just below INFINITE so a huge -s value stays a
// long pause instead of wrapping around to a short one.
inline DWORD PauseMilliseconds(DWORD seconds) {
    ULONG64 ms = static_cast<ULONG64>(seconds) * 1000;
    return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// WaitForQuit over `seconds`, in slices of at most one second: the quit
// event ends it at once, and the target's exit or the dump count reached
// within a second (WaitForQuit checks those only before and after its
// wait). Returns what WaitForQuit returned last.
DWORD PauseAfterDump(MonitorConfiguration& config, DWORD seconds);
