// The cancellation thread: waits on the named cancel event of the target
// process ("Corvane-<pid>") and, once it is set, stops the run exactly as
// Ctrl+C does.
#include <cwchar>

#include "diag/file_log.h"
#include "monitors/monitor_threads.h"
#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/target_state.h"
#include "run/thread_name.h"

namespace {

constexpr size_t kEventNameChars = 260;

// Set once by the entry point before any cancellation thread starts.
PHANDLER_ROUTINE g_CancelStop = nullptr;

}  // namespace

void SetCancelStop(PHANDLER_ROUTINE stop) {
    g_CancelStop = stop;
}

void FormatCancelEventName(wchar_t* buffer, size_t chars, DWORD processId) {
    if (buffer == nullptr || chars == 0) return;
    _snwprintf(buffer, chars - 1, L"Corvane-%u", static_cast<unsigned>(processId));
    buffer[chars - 1] = L'\0';
}

DWORD WINAPI ExternalQuitProc(LPVOID parameter) {
    LogThreadEntry(":ExternalQuitProc Enter");
    auto* config = static_cast<MonitorConfiguration*>(parameter);
    if (config == nullptr) return 0xFFFFFFFF;
    SetThreadName(L"Corvane External Quit");

    wchar_t name[kEventNameChars] = {};
    FormatCancelEventName(name, kEventNameChars, g_TargetPid);

    // Opening first lets every instance that monitors the same process share
    // one event. The handle is never closed: it stays open until the process
    // ends, so that a -cancel after this thread has ended still finds the
    // event.
    HANDLE cancelEvent = OpenEventW(SYNCHRONIZE, FALSE, name);
    if (cancelEvent == nullptr) cancelEvent = CreateEventW(nullptr, TRUE, FALSE, name);
    if (cancelEvent != nullptr) {
        if (WaitForQuitOrHandle(*config, cancelEvent, INFINITE) == WAIT_OBJECT_0 + 1 && g_CancelStop != nullptr) {
            g_CancelStop(CTRL_C_EVENT);
        }
    }

    LogThreadEntry(":ExternalQuitProc Exit");
    return 0;
}
