// How long a dump held its target. The line is worded so that it stays true
// where the debug-help library does not suspend the target's threads while
// it reads a live process: such a read holds the target "at most" for the
// span of the call.
#include "dump/target_hold.h"

#include <tlhelp32.h>

#include <cstdio>
#include <vector>

#include "diag/output.h"
#include "platform/handles.h"

namespace {

// The arrival of the debug event the calling thread is handling.
thread_local LONGLONG t_EventArrival = 0;

volatile LONG g_LiveReads = 0;

}  // namespace

std::wstring ComposeHoldText(const HoldFacts& facts) {
    const wchar_t* suffix = facts.Road == HoldRoad::Snapshot          ? L"; this file was read from the snapshot"
                            : facts.Road == HoldRoad::ReflectionClone ? L"; this file was read from the clone"
                                                                      : L"";
    switch (facts.Stop) {
        case TargetStop::Crashed:
            return FormatText(L"at least %0.3f seconds, stopped by its crash until this run ends%s\n",
                          facts.StoppedSeconds, suffix);
        case TargetStop::UntilCapture:
        case TargetStop::UntilComplete:
            if (!facts.StopEnded) {
                // A live file of a request released at its capture lets the
                // event go as soon as it is written.
                const bool goesOnNow = facts.Stop == TargetStop::UntilCapture &&
                                       (facts.Road == HoldRoad::Live || facts.Road == HoldRoad::ReflectionSmall);
                if (goesOnNow)
                    return FormatText(L"%0.3f seconds, stopped in its debug event since it arrived; it goes on now%s\n",
                                      facts.StoppedSeconds, suffix);
                if (facts.Stop == TargetStop::UntilComplete)
                    return FormatText(L"%0.3f seconds so far, stopped in its debug event since it arrived, until "
                                      L"every file of this dump is written%s\n",
                                      facts.StoppedSeconds, suffix);
                return FormatText(L"%0.3f seconds so far, stopped in its debug event since it arrived%s\n",
                                  facts.StoppedSeconds, suffix);
            }
            // Released by the capture of a clone: that stop is what the
            // clone cost. A later live file is a live read like any other.
            if (facts.Road != HoldRoad::Live)
                return FormatText(L"%0.3f seconds, stopped in its debug event from its arrival to its release%s\n",
                              facts.StoppedSeconds, suffix);
            break;
        case TargetStop::None:
            break;
    }
    switch (facts.Road) {
        case HoldRoad::Snapshot:
            return FormatText(L"at most %0.3f seconds, for the snapshot capture%s\n", facts.CloneSeconds, suffix);
        case HoldRoad::ReflectionSmall:
            return FormatText(L"at most %0.3f seconds, for the clone creation and this small dump of the live process%s\n",
                          facts.CloneSeconds, suffix);
        case HoldRoad::ReflectionClone:
            return FormatText(L"at most %0.3f seconds, for the clone creation and the small dump%s\n", facts.CloneSeconds,
                          suffix);
        case HoldRoad::Live:
        default:
            return FormatText(L"at most %0.3f seconds, while the library read the live process (stopped only where the "
                          L"library suspends its threads)%s\n",
                          facts.ReadSeconds, suffix);
    }
}

LONGLONG HoldClockNow() {
    LARGE_INTEGER now = {};
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

double HoldSeconds(LONGLONG ticks) {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f = {};
        QueryPerformanceFrequency(&f);
        return f.QuadPart > 0 ? f.QuadPart : 1;
    }();
    return ticks > 0 ? static_cast<double>(ticks) / static_cast<double>(frequency) : 0.0;
}

void NoteDebugEventArrival() {
    t_EventArrival = HoldClockNow();
}

LONGLONG TriggerStopStart() {
    return t_EventArrival != 0 ? t_EventArrival : HoldClockNow();
}

void NoteLiveReadStart() {
    InterlockedIncrement(&g_LiveReads);
}

void NoteLiveReadEnd() {
    InterlockedDecrement(&g_LiveReads);
}

void ResumeLibrarySuspension(DWORD processId) {
    const LONG reads = g_LiveReads;
    if (reads <= 0 || processId == 0) return;
    const UniqueFileHandle list(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!list) return;
    struct Held {
        UniqueHandle Thread;
        DWORD Count;  // the suspend count it has now
    };
    std::vector<Held> threads;
    bool everyThreadHeld = true;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(list.get(), &entry); more; more = Thread32Next(list.get(), &entry)) {
        if (entry.th32OwnerProcessID != processId) continue;
        UniqueHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
        if (!thread) continue;
        // The count is read by adding one and taking it back.
        const DWORD count = SuspendThread(thread.get());
        if (count == static_cast<DWORD>(-1)) continue;
        ResumeThread(thread.get());
        if (count == 0) everyThreadHeld = false;
        threads.push_back({std::move(thread), count});
    }
    for (const Held& held : threads) {
        if (everyThreadHeld) {
            const DWORD times = held.Count < static_cast<DWORD>(reads) ? held.Count : static_cast<DWORD>(reads);
            for (DWORD i = 0; i < times; ++i) ResumeThread(held.Thread.get());
        }
    }
}
