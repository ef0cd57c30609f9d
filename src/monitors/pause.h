// The pause after a dump, in milliseconds, for the monitors' waits.
#pragma once

#include <windows.h>

// seconds x 1000, saturating just below INFINITE so a huge -s value stays a
// long pause instead of wrapping around to a short one.
inline DWORD PauseMilliseconds(DWORD seconds) {
    ULONG64 ms = static_cast<ULONG64>(seconds) * 1000;
    return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}
