// HungWindowThreadProc: EnumWindows over the target's top-level windows and
// IsHungAppWindow.
#include "monitors/hung_window_monitor.h"

#include "diag/file_log.h"
#include "diag/output.h"
#include "dump/dump_request.h"
#include "dump/dump_trigger.h"
#include "monitors/monitor_threads.h"
#include "monitors/pause.h"
#include "run/configuration.h"
#include "run/target_state.h"
#include "run/thread_name.h"

// Called by EnumWindows for one window after another. FALSE ends the enumeration, so the first
// visible, hung window of the process is the one kept in the search record; TRUE moves on to the
// next window.
BOOL CALLBACK FindHungWindowProc(HWND window, LPARAM param) {
    HungWindowSearch* search = reinterpret_cast<HungWindowSearch*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == search->ProcessId && IsWindowVisible(window) && IsHungAppWindow(window)) {
        search->Window = window;
        return FALSE;
    }
    return TRUE;
}

HWND FindHungWindow(DWORD processId) {
    HungWindowSearch search{processId, nullptr};
    // The result is ignored because EnumWindows also returns FALSE when the callback stops it on a
    // match. Window, null from the start, tells whether one was found.
    EnumWindows(FindHungWindowProc, reinterpret_cast<LPARAM>(&search));
    return search.Window;
}

DWORD WINAPI HungWindowThreadProc(LPVOID parameter) {
    LogThreadEntry(":HungWindowThreadProc Enter");
    if (parameter == nullptr) return 0xFFFFFFFF;
    MonitorConfiguration& config = *static_cast<MonitorConfiguration*>(parameter);
    SetThreadName(L"Corvane Hung Window");

    const DWORD seconds = static_cast<DWORD>(config.ThresholdSeconds);
    // The lambda is one sample: it returns true only after a dump has been requested, and false
    // when no window is hung.
    RunSampleLoop(config, seconds, [&] {
        HWND window = FindHungWindow(g_TargetPid);
        if (window == nullptr) return false;
        pmwprintf(false, true, L"Hung Window:\n");
        CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
        TriggerHungWindow(request, window);
        Release(request);
        return true;
    });

    LogThreadEntry(":HungWindowThreadProc Exit");
    return 0;
}
