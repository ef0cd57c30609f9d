// Reference dumper: opens the process and calls MiniDumpWriteDump once.
//   bench_refdump.exe <pid> <flags hex> <file>
// Prints "calling" right before the MiniDumpWriteDump call (so that the
// bench sees when the call starts, by the same clock as Corvane's
// "initiated" line) and "seconds <s>" for the call itself.
#include <windows.h>
#include <dbghelp.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    DWORD pid = wcstoul(argv[1], nullptr, 10);
    DWORD flags = wcstoul(argv[2], nullptr, 16);
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE, FALSE, pid);
    if (!process) return 3;
    HANDLE file = CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 4;
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    printf("calling\n");
    fflush(stdout);
    QueryPerformanceCounter(&a);
    BOOL ok = MiniDumpWriteDump(process, pid, file, static_cast<MINIDUMP_TYPE>(flags), nullptr, nullptr, nullptr);
    QueryPerformanceCounter(&b);
    CloseHandle(file);
    CloseHandle(process);
    printf("seconds %.3f\n", double(b.QuadPart - a.QuadPart) / double(f.QuadPart));
    return ok ? 0 : 5;
}
