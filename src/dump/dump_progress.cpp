#include "dump/dump_progress.h"

#include <dbghelp.h>

#include "diag/output.h"

namespace {

constexpr DWORD kUpdateMs = 1000;

// The dump whose progress is on the console, if any.
CDumpProgress* volatile g_Shown = nullptr;

}  // namespace

LONG MegabytesForStatus(ULONG64 bytes) {
    return static_cast<LONG>((bytes + 1023999) / 1024000);
}

std::wstring ComposeProgressText(LONG dumpNumber, ULONG64 written, ULONG64 estimate) {
    std::wstring text = FormatText(L"Dump %ld writing: %ld MB written", dumpNumber, MegabytesForStatus(written));
    // An estimate of 0 means unknown and leaves the percentage out. With 150 of 200 bytes the
    // share is 75; at 200 or more it stays 99.
    if (estimate != 0) {
        // Never 100 % before the completion line.
        const ULONG64 share = written >= estimate ? 99 : written * 100 / estimate;
        text += FormatText(L" (%I64u%% of about %ld MB)", share, MegabytesForStatus(estimate));
    }
    return text;
}

ULONG64 CommittedMemoryOf(HANDLE process, const volatile bool* stop) {
    ULONG64 total = 0;
    MEMORY_BASIC_INFORMATION region = {};
    for (BYTE* address = nullptr;
         VirtualQueryEx(process, address, &region, sizeof(region)) == sizeof(region);) {
        // The walk can be long, so a stop abandons it and returns 0, which reads as no estimate.
        if (stop != nullptr && *stop) return 0;
        if (region.State == MEM_COMMIT && (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) == 0)
            total += region.RegionSize;
        BYTE* next = static_cast<BYTE*>(region.BaseAddress) + region.RegionSize;
        // An address that does not advance would repeat the loop forever.
        if (next <= address) break;
        address = next;
    }
    return total;
}

CDumpProgress::CDumpProgress(LONG dumpNumber, const DumpAttempt& attempt, HANDLE file, HANDLE process, DWORD flags)
    : dumpNumber_(dumpNumber), attempt_(attempt), file_(file), process_(process), flags_(flags) {
    if (!StandardOutputIsConsole()) return;
    if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_Shown), this, nullptr) != nullptr)
        return;
    stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (stop_) thread_.reset(CreateThread(nullptr, 0, ThreadProc, this, 0, nullptr));
    if (!thread_) {
        stop_.reset();
        g_Shown = nullptr;
    }
}

CDumpProgress::~CDumpProgress() {
    if (!thread_) return;
    stopping_ = true;
    SetEvent(stop_.get());
    WaitForSingleObject(thread_.get(), INFINITE);
    thread_.reset();
    stop_.reset();
    ClearProgressLine();
    g_Shown = nullptr;
}

DWORD WINAPI CDumpProgress::ThreadProc(LPVOID parameter) {
    static_cast<CDumpProgress*>(parameter)->Run();
    return 0;
}

void CDumpProgress::Run() {
    bool committedKnown = false;
    ULONG64 committed = 0;
    while (WaitForSingleObject(stop_.get(), kUpdateMs) == WAIT_TIMEOUT) {
        LARGE_INTEGER size = {};
        if (!GetFileSizeEx(file_, &size)) continue;
        // The library's own estimate once it has printed it; for a
        // full-memory dump the target's committed memory.
        ULONG64 estimate = 0;
        if (attempt_.EstimatePrinted) {
            estimate = attempt_.BytesCounted;
        } else if ((flags_ & MiniDumpWithFullMemory) != 0) {
            if (!committedKnown) {
                committed = CommittedMemoryOf(process_, &stopping_);
                committedKnown = true;
            }
            estimate = committed;
        }
        const SYSTEMTIME now = LocalTimeNow();
        ShowProgressLine(FormatText(L"[%02d:%02d:%02d]", now.wHour, now.wMinute, now.wSecond) +
                         ComposeProgressText(dumpNumber_, static_cast<ULONG64>(size.QuadPart), estimate));
    }
}
