// Benchmark target: waits until the start event "CorvaneBenchGo-<pid>" is
// set (or the given delay passes), then raises N first-chance exceptions
// caught by a vectored handler, and prints "seconds <s>" for the storm.
//   bench_exceptions.exe <count> [delay ms]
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
