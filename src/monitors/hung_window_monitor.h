// The hung-window monitor: once a second a search for a visible top-level
// window of the target that the window manager reports as hung, and a dump
// when one is found, followed by a pause of -s seconds.
// HungWindowThreadProc is declared in monitor_threads.h.
#pragma once

#include <windows.h>

// State of one search: the target and the first matching window.
struct HungWindowSearch {
    DWORD ProcessId;
    HWND Window;
};

// EnumWindows callback; `param` is the HungWindowSearch. Stops (FALSE) at
// the first visible, hung window of the process.
BOOL CALLBACK FindHungWindowProc(HWND window, LPARAM param);

// The first hung top-level window of the process, or null.
HWND FindHungWindow(DWORD processId);
