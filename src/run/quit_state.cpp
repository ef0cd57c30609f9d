#include "run/quit_state.h"

#include "run/configuration.h"
#include "run/target_state.h"

HANDLE g_QuitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
HANDLE g_DumpEngineReadyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
volatile LONG g_QuitReason = 0;
volatile bool g_TargetExited = false;
volatile LONG g_LiveDumpRequests = 0;
volatile LONG g_RequestsInCreation = 0;
volatile LONG g_FinishingDumpRequests = 0;
HANDLE g_DumpRequestChanged = CreateEventW(nullptr, FALSE, FALSE, nullptr);
const wchar_t* const kProgramName = L"Corvane";

LONG RequestQuit(LONG reason) {
    g_QuitReason = reason;
    SetEvent(g_QuitEvent);
    return g_QuitReason;
}

bool QuitRequested() {
    return g_QuitReason != 0;
}

namespace {

// The dump limit is reached or the target's exit has been seen.
bool LimitOrExitSeen(const MonitorConfiguration& config) {
    return config.DumpCount >= config.DumpLimit || g_TargetExited;
}

// The end conditions of the run that do not come from the quit event.
bool RunIsOver(MonitorConfiguration& config) {
    if (LimitOrExitSeen(config)) return true;
    if (TargetProcessOpen() && WaitForSingleObject(g_TargetProcess, 0) == WAIT_OBJECT_0) {
        g_TargetExited = true;
        return true;
    }
    return false;
}

// WaitForQuit without a time-out, as the debugger loop calls it for every
// event: the target's handle and the quit event are asked in one wait
// rather than three (the target first, as the checks come first). The
// result is the same; with a target handle the wait cannot use, the checks
// are made one by one.
DWORD PollQuit(MonitorConfiguration& config) {
    if (LimitOrExitSeen(config)) return kWaitRunOver;
    if (TargetProcessOpen()) {
        HANDLE handles[2] = {g_TargetProcess, g_QuitEvent};
        switch (WaitForMultipleObjects(2, handles, FALSE, 0)) {
            case WAIT_OBJECT_0:
                g_TargetExited = true;
                return kWaitRunOver;
            case WAIT_OBJECT_0 + 1:
                return WAIT_OBJECT_0;
            case WAIT_TIMEOUT:
                return LimitOrExitSeen(config) ? kWaitRunOver : WAIT_TIMEOUT;
            default:
                break;
        }
    }
    if (RunIsOver(config)) return kWaitRunOver;
    DWORD result = WaitForSingleObject(g_QuitEvent, 0);
    if (result != WAIT_TIMEOUT) return result;
    return RunIsOver(config) ? kWaitRunOver : WAIT_TIMEOUT;
}

}  // namespace

DWORD WaitForQuit(MonitorConfiguration& config, DWORD timeoutMs) {
    if (timeoutMs == 0) return PollQuit(config);
    if (RunIsOver(config)) return kWaitRunOver;
    DWORD result = WaitForSingleObject(g_QuitEvent, timeoutMs);
    if (result != WAIT_TIMEOUT) return result;
    if (RunIsOver(config)) return kWaitRunOver;
    return WAIT_TIMEOUT;
}

DWORD WaitForQuitOrHandle(MonitorConfiguration& config, HANDLE handle, DWORD timeoutMs) {
    HANDLE handles[2] = {g_QuitEvent, handle};
    DWORD result = WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
    if (result != WAIT_TIMEOUT) return result;
    if (RunIsOver(config)) return kWaitRunOver;
    return WAIT_TIMEOUT;
}

int WaitForMonitors(MonitorConfiguration& config) {
    if (config.ThreadCount > 0) {
        WaitForMultipleObjects(static_cast<DWORD>(config.ThreadCount), config.Threads, TRUE, INFINITE);
    }
    return config.ThreadCount;
}

void NoteDumpRequestChange() {
    if (g_DumpRequestChanged != nullptr) SetEvent(g_DumpRequestChanged);
}

void BeginRequestCreation() {
    InterlockedIncrement(&g_RequestsInCreation);
}

void EndRequestCreation() {
    InterlockedDecrement(&g_RequestsInCreation);
    NoteDumpRequestChange();
}

void WaitForSettledDumpRequests() {
    // The event is set after every change of the counters, and it stays set
    // until a wait takes it: a change between the test and the wait is not
    // lost. The time-out only bounds a wait on a missing event.
    constexpr DWORD kRecheckMs = 50;
    while (g_RequestsInCreation > 0 || g_FinishingDumpRequests > 0) {
        if (g_DumpRequestChanged == nullptr) {
            Sleep(1);
        } else {
            WaitForSingleObject(g_DumpRequestChanged, kRecheckMs);
        }
    }
}

void WaitForDumpRequestsToGo(DWORD graceMs) {
    const ULONGLONG start = GetTickCount64();
    while (g_LiveDumpRequests > 0 || g_RequestsInCreation > 0) {
        const ULONGLONG waited = GetTickCount64() - start;
        if (waited >= graceMs) return;
        const DWORD left = static_cast<DWORD>(graceMs - waited);
        if (g_DumpRequestChanged == nullptr) {
            Sleep(left < 10 ? left : 10);
        } else {
            WaitForSingleObject(g_DumpRequestChanged, left);
        }
    }
}
