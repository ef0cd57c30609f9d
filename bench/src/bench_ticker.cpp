// Benchmark target: a ticker thread sleeps ~1 ms at a time and records the
// longest gap between its ticks (QueryPerformanceCounter). When the event
// "CorvaneBenchTicker-<pid>" is set it prints "maxgap <microseconds>" and
// starts a new measurement. It also commits and touches N MB of private
// memory so that dumps have something to write. With --idle there is no
// ticker and nothing in the process wakes until the event is set: a truly
// idle target, for what watching it costs. With --raise-after MS it waits
// (up to 60 s) for a debugger, then raises one first-chance exception
// (0xE0000001, continued by a vectored handler) MS ms later and prints
// "raised" once it goes on, so that a debugger holding the exception's event
// shows up as a gap.
//   bench_ticker.exe [--mb N] [--seconds S] [--idle] [--raise-after MS]
#include <windows.h>

#include <cstdio>
#include <cwchar>

static volatile LONG64 g_MaxGapTicks = 0;
static volatile LONG g_Reset = 0;

static LONG CALLBACK ContinueRaised(PEXCEPTION_POINTERS info) {
    return info->ExceptionRecord->ExceptionCode == 0xE0000001 ? EXCEPTION_CONTINUE_EXECUTION
                                                              : EXCEPTION_CONTINUE_SEARCH;
}

static DWORD WINAPI TickerProc(LPVOID) {
    LARGE_INTEGER last, now;
    QueryPerformanceCounter(&last);
    for (;;) {
        Sleep(1);
        QueryPerformanceCounter(&now);
        LONG64 gap = now.QuadPart - last.QuadPart;
        last = now;
        if (InterlockedExchange(&g_Reset, 0)) {
            g_MaxGapTicks = 0;
            continue;
        }
        if (gap > g_MaxGapTicks) g_MaxGapTicks = gap;
    }
}

int wmain(int argc, wchar_t** argv) {
    int mb = 16, seconds = 300, raiseAfter = -1;
    bool idle = false;
    for (int i = 1; i < argc; ++i) {
        if (!wcscmp(argv[i], L"--idle")) idle = true;
        else if (i + 1 < argc && !wcscmp(argv[i], L"--mb")) mb = _wtoi(argv[++i]);
        else if (i + 1 < argc && !wcscmp(argv[i], L"--seconds")) seconds = _wtoi(argv[++i]);
        else if (i + 1 < argc && !wcscmp(argv[i], L"--raise-after")) raiseAfter = _wtoi(argv[++i]);
    }
    size_t bytes = static_cast<size_t>(mb) * 1024 * 1024;
    auto* memory = static_cast<unsigned char*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (memory) {
        for (size_t i = 0; i < bytes; i += 4096) memory[i] = static_cast<unsigned char>(i >> 12);
    }
    wchar_t name[64];
    swprintf(name, 64, L"CorvaneBenchTicker-%lu", GetCurrentProcessId());
    HANDLE report = CreateEventW(nullptr, TRUE, FALSE, name);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    printf("pid %lu\n", GetCurrentProcessId());
    fflush(stdout);
    if (!idle) CreateThread(nullptr, 0, TickerProc, nullptr, 0, nullptr);
    printf("ready\n");
    fflush(stdout);
    if (raiseAfter >= 0) {
        AddVectoredExceptionHandler(1, ContinueRaised);
        for (int waited = 0; !IsDebuggerPresent() && waited < 60000; waited += 10) Sleep(10);
        Sleep(static_cast<DWORD>(raiseAfter));
        RaiseException(0xE0000001, 0, 0, nullptr);
        printf("raised\n");
        fflush(stdout);
    }
    DWORD deadline = GetTickCount() + static_cast<DWORD>(seconds) * 1000;
    for (LONG left; (left = static_cast<LONG>(deadline - GetTickCount())) > 0;) {
        if (WaitForSingleObject(report, idle ? static_cast<DWORD>(left) : 200) == WAIT_OBJECT_0) {
            ResetEvent(report);
            LONG64 us = g_MaxGapTicks * 1000000 / frequency.QuadPart;
            printf("maxgap %lld\n", static_cast<long long>(us));
            fflush(stdout);
            InterlockedExchange(&g_Reset, 1);
        }
    }
    return 0;
}
