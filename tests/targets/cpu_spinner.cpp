// A target that keeps processors busy on cue, for the CPU trigger tests.
//
//   cpu_spinner.exe [--threads N] [--delay S] [--busy S] [--seconds S]
//                   [--hold-cancel-event 1] [--set-cancel-event S]
//
// After --delay seconds (default 0) it runs N busy threads (default 1; 0
// means one per processor) for --busy seconds (default 10), then idles, and
// ends after --seconds in all (default delay + busy + 5).
// With --hold-cancel-event 1 it creates the cancel event of its own process
// id ("Corvane-<pid>", manual reset) before "ready" and keeps it open to the
// end; with --set-cancel-event S it sets that event S seconds after "ready"
// (as any program may, to stop the instances that monitor it).
// Prints, one line each and flushed at once:
//   pid <id>
//   ready
//   busy <count> threads: <tid> <tid> ...    when the spinning starts
//   idle                                      when it stops
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "target_output.h"

namespace {

volatile LONG g_Spin = 1;

DWORD WINAPI SpinThreadProc(LPVOID) {
    volatile unsigned long long x = 0;
    while (g_Spin) x = x + 1;
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int threads = 1;
    double delay = 0, busy = 10, seconds = -1, setCancel = -1;
    bool holdCancel = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (wcscmp(argv[i], L"--threads") == 0) threads = _wtoi(argv[i + 1]);
        else if (wcscmp(argv[i], L"--delay") == 0) delay = _wtof(argv[i + 1]);
        else if (wcscmp(argv[i], L"--busy") == 0) busy = _wtof(argv[i + 1]);
        else if (wcscmp(argv[i], L"--seconds") == 0) seconds = _wtof(argv[i + 1]);
        else if (wcscmp(argv[i], L"--hold-cancel-event") == 0) holdCancel = _wtoi(argv[i + 1]) != 0;
        else if (wcscmp(argv[i], L"--set-cancel-event") == 0) setCancel = _wtof(argv[i + 1]);
    }
    if (threads <= 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        threads = static_cast<int>(info.dwNumberOfProcessors);
    }
    if (seconds < 0) seconds = delay + busy + 5;
    DWORD start = GetTickCount();

    SayPid();
    wchar_t eventName[32];
    _snwprintf(eventName, 31, L"Corvane-%lu", GetCurrentProcessId());
    eventName[31] = L'\0';
    HANDLE cancelEvent = nullptr;
    if (holdCancel) {
        cancelEvent = CreateEventW(nullptr, TRUE, FALSE, eventName);
        Say("holding %ls\n", eventName);
    }
    SayReady();
    if (setCancel >= 0) {
        Sleep(static_cast<DWORD>(setCancel * 1000));
        HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName);
        if (e != nullptr && SetEvent(e)) Say("set %ls\n", eventName);
        else Say("cannot set %ls: %lu\n", eventName, GetLastError());
        if (e != nullptr) CloseHandle(e);
    }
    Sleep(static_cast<DWORD>(delay * 1000));

    std::vector<HANDLE> handles;
    std::vector<DWORD> ids;
    for (int i = 0; i < threads; ++i) {
        DWORD id = 0;
        HANDLE h = CreateThread(nullptr, 0, SpinThreadProc, nullptr, 0, &id);
        if (h) {
            handles.push_back(h);
            ids.push_back(id);
        }
    }
    Say("busy %d threads:", static_cast<int>(ids.size()));
    for (DWORD id : ids) Say(" %lu", id);
    Say("\n");
    Sleep(static_cast<DWORD>(busy * 1000));
    InterlockedExchange(&g_Spin, 0);
    for (HANDLE h : handles) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
    Say("idle\n");

    DWORD total = static_cast<DWORD>(seconds * 1000);
    DWORD elapsed = GetTickCount() - start;
    if (elapsed < total) Sleep(total - elapsed);
    if (cancelEvent != nullptr) CloseHandle(cancelEvent);
    return 0;
}
