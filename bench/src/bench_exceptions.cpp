// Benchmark target: waits until the start event "CorvaneBenchGo-<pid>" is
// set (or the given delay passes), then raises N first-chance exceptions
// caught by a vectored handler, and prints "seconds <s>" for the storm.
// With N MB it first commits and touches that much private memory, so that
// a dump taken in the exception event has something to write; with a count
// of 1 the time is how long the debugger held the target in that event.
//   bench_exceptions.exe <count> [delay ms] [MB]
#include <windows.h>

#include <cstdio>
#include <cwchar>

static LONG CALLBACK Handler(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode == 0xE0001234) return EXCEPTION_CONTINUE_EXECUTION;
    return EXCEPTION_CONTINUE_SEARCH;
}

int wmain(int argc, wchar_t** argv) {
    int count = argc > 1 ? _wtoi(argv[1]) : 1000;
    DWORD delay = argc > 2 ? wcstoul(argv[2], nullptr, 10) : 0;
    size_t bytes = (argc > 3 ? static_cast<size_t>(_wtoi(argv[3])) : 0) << 20;
    if (bytes != 0) {
        auto* memory = static_cast<unsigned char*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (memory) {
            for (size_t i = 0; i < bytes; i += 4096) memory[i] = static_cast<unsigned char>(i >> 12);
        }
    }
    wchar_t name[64];
    swprintf(name, 64, L"CorvaneBenchGo-%lu", GetCurrentProcessId());
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, name);
    AddVectoredExceptionHandler(1, Handler);
    printf("pid %lu\nready\n", GetCurrentProcessId());
    fflush(stdout);
    WaitForSingleObject(go, delay ? delay : 120000);
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    for (int i = 0; i < count; ++i) RaiseException(0xE0001234, 0, 0, nullptr);
    QueryPerformanceCounter(&b);
    printf("seconds %.6f\n", double(b.QuadPart - a.QuadPart) / double(f.QuadPart));
    fflush(stdout);
    return 0;
}
