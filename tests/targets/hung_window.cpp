// A target with a visible top-level window that stops answering messages on
// cue, for the hung-window trigger tests (needs an X server under Wine).
//
//   hung_window.exe [--pump S] [--hang S] [--seconds S] [--hidden 1]
//
// Creates the window (never shown with --hidden 1) and pumps its messages
// for --pump seconds (default 1),
// then stops pumping for --hang seconds (default 10), pumps again, and ends
// after --seconds in all (default pump + hang + 5).
// Prints, one line each and flushed at once:
//   pid <id>
//   window 0x<handle>
//   ready
//   hanging             when pumping stops
//   pumping             when it resumes
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "target_output.h"

namespace {

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) return 0;  // stays until the deadline
    return DefWindowProcW(window, message, wParam, lParam);
}

// Pumps messages until `deadline` (GetTickCount).
void PumpUntil(DWORD deadline) {
    for (;;) {
        DWORD now = GetTickCount();
        if (static_cast<LONG>(deadline - now) <= 0) return;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, deadline - now, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    double pump = 1, hang = 10, seconds = -1;
    bool hidden = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (wcscmp(argv[i], L"--pump") == 0) pump = _wtof(argv[i + 1]);
        else if (wcscmp(argv[i], L"--hang") == 0) hang = _wtof(argv[i + 1]);
        else if (wcscmp(argv[i], L"--seconds") == 0) seconds = _wtof(argv[i + 1]);
        else if (wcscmp(argv[i], L"--hidden") == 0) hidden = _wtoi(argv[i + 1]) != 0;
    }
    if (seconds < 0) seconds = pump + hang + 5;
    DWORD start = GetTickCount();
    SayPid();

    WNDCLASSW wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"CorvaneHungWindowTarget";
    RegisterClassW(&wc);
    HWND window = CreateWindowExW(0, wc.lpszClassName, L"Corvane hung window target", WS_OVERLAPPEDWINDOW,
                                  10, 10, 200, 100, nullptr, nullptr, wc.hInstance, nullptr);
    if (window == nullptr) {
        Say("CreateWindowExW failed: %lu\n", GetLastError());
        return 1;
    }
    if (!hidden) {
        ShowWindow(window, SW_SHOW);
        UpdateWindow(window);
    }
    Say("window 0x%llx\n", static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(window)));
    SayReady();

    PumpUntil(start + static_cast<DWORD>(pump * 1000));
    Say("hanging\n");
    Sleep(static_cast<DWORD>(hang * 1000));
    Say("pumping\n");
    PumpUntil(start + static_cast<DWORD>(seconds * 1000));
    DestroyWindow(window);
    return 0;
}
