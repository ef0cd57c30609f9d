// A quiet target for dump tests: commits a known amount of memory filled
// with a marker text, starts a known number of extra idle threads, and ends
// by itself after a deadline.
//
//   idle_target.exe [--threads N] [--commit-mb N] [--seconds N] [--heartbeat] [--held-thread] [--quiet]
//
// Prints, one line each and flushed at once:
//   pid <id>
//   marker 0x<address>     first byte of the committed block, which holds
//                          "CORVANE-MARKER-<id>" repeated from its start
//   threads <count>        threads of this process once the extras run
//   ready
// With --heartbeat it then prints "beat <n>" every 200 ms, so a test can see
// that it keeps running (and is not left suspended). With --held-thread it
// keeps one more thread suspended itself (started suspended, never resumed);
// should anyone resume it, that thread prints "held thread ran". With --quiet it prints
// nothing (for a target that shares its parent's standard output).
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "target_output.h"

namespace {

HANDLE g_StopEvent = nullptr;

DWORD WINAPI HeldThreadProc(LPVOID);

DWORD WINAPI IdleThreadProc(LPVOID) {
    WaitForSingleObject(g_StopEvent, INFINITE);
    return 0;
}

int CountOwnThreads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    int count = 0;
    DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

DWORD WINAPI HeldThreadProc(LPVOID) {
    Say("held thread ran\n");
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    long threads = 0;
    long commitMb = 1;
    long seconds = 60;
    bool heartbeat = false;
    bool heldThread = false;
    for (int i = 1; i < argc; ++i) {
        bool hasValue = i + 1 < argc;
        if (wcscmp(argv[i], L"--threads") == 0 && hasValue) {
            threads = wcstol(argv[++i], nullptr, 10);
        } else if (wcscmp(argv[i], L"--commit-mb") == 0 && hasValue) {
            commitMb = wcstol(argv[++i], nullptr, 10);
        } else if (wcscmp(argv[i], L"--seconds") == 0 && hasValue) {
            seconds = wcstol(argv[++i], nullptr, 10);
        } else if (wcscmp(argv[i], L"--heartbeat") == 0) {
            heartbeat = true;
        } else if (wcscmp(argv[i], L"--held-thread") == 0) {
            heldThread = true;
        } else if (wcscmp(argv[i], L"--quiet") == 0) {
            g_SayQuiet = true;
        } else {
            fprintf(stderr, "idle_target: unknown argument %ls\n", argv[i]);
            return 2;
        }
    }
    if (threads < 0 || threads > 64 || commitMb < 0 || commitMb > 1024 || seconds <= 0) {
        fprintf(stderr, "idle_target: value out of range\n");
        return 2;
    }

    DWORD pid = GetCurrentProcessId();
    SayPid();

    // At least one page, so there is always a marker to look for.
    SIZE_T size = commitMb > 0 ? static_cast<SIZE_T>(commitMb) << 20 : 4096;
    auto* block = static_cast<char*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (block == nullptr) {
        fprintf(stderr, "idle_target: VirtualAlloc failed (%lu)\n", GetLastError());
        return 3;
    }
    char marker[64];
    int markerLength = snprintf(marker, sizeof(marker), "CORVANE-MARKER-%lu", pid);
    for (SIZE_T at = 0; at < size; at += static_cast<SIZE_T>(markerLength)) {
        SIZE_T n = size - at < static_cast<SIZE_T>(markerLength) ? size - at : static_cast<SIZE_T>(markerLength);
        memcpy(block + at, marker, n);
    }
    Say("marker 0x%llx\n", static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(block)));

    g_StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (long i = 0; i < threads; ++i) {
        HANDLE thread = CreateThread(nullptr, 0, IdleThreadProc, nullptr, 0, nullptr);
        if (thread == nullptr) {
            fprintf(stderr, "idle_target: CreateThread failed (%lu)\n", GetLastError());
            return 3;
        }
        CloseHandle(thread);
    }
    // Kept suspended by the target itself: a test sees whether anyone resumes it.
    if (heldThread) {
        HANDLE held = CreateThread(nullptr, 0, HeldThreadProc, nullptr, CREATE_SUSPENDED, nullptr);
        if (held == nullptr) {
            fprintf(stderr, "idle_target: CreateThread failed (%lu)\n", GetLastError());
            return 3;
        }
        CloseHandle(held);
    }
    // The extra threads appear in the thread list once they have started.
    int count = CountOwnThreads();
    for (int tries = 0; tries < 50 && count < threads + 1; ++tries) {
        Sleep(20);
        count = CountOwnThreads();
    }
    Say("threads %d\n", count);
    SayReady();

    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
    unsigned long beat = 0;
    while (GetTickCount64() < deadline) {
        Sleep(heartbeat ? 200 : 100);
        if (heartbeat) Say("beat %lu\n", ++beat);
    }
    SetEvent(g_StopEvent);
    // Keep the block alive (and the compiler honest) until the end.
    return block[0] == 'C' ? 0 : 1;
}
