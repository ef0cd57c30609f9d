// Stands in for a monitoring instance on the setting side of -cancel: holds
// the cancel event "Corvane-<id>" of a process id and reports when someone
// sets it.
//
//   cancel_listener.exe [--id N] [--seconds N]
//
// The id defaults to the listener's own process id. Prints, flushed at once:
//   pid <id>
//   event Corvane-<id>
//   ready
// then "cancelled" when the event is set, or "timeout" after the deadline
// (default 30 s), and exits.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "target_output.h"

int wmain(int argc, wchar_t** argv) {
    DWORD id = GetCurrentProcessId();
    DWORD seconds = 30;
    for (int i = 1; i + 1 < argc; ++i) {
        if (wcscmp(argv[i], L"--id") == 0) id = wcstoul(argv[++i], nullptr, 10);
        else if (wcscmp(argv[i], L"--seconds") == 0) seconds = wcstoul(argv[++i], nullptr, 10);
    }
    wchar_t name[32];
    _snwprintf(name, 32, L"Corvane-%u", static_cast<unsigned>(id));
    name[31] = L'\0';
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name);
    const DWORD createError = GetLastError();  // before the lines are written
    SayPid();
    Say("event Corvane-%lu\n", id);
    if (event == nullptr) {
        Say("error %lu\n", createError);
        return 1;
    }
    SayReady();
    DWORD result = WaitForSingleObject(event, seconds * 1000);
    Say(result == WAIT_OBJECT_0 ? "cancelled\n" : "timeout\n");
    CloseHandle(event);
    return 0;
}
