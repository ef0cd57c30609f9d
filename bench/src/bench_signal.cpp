// Sets a named event: bench_signal.exe <name>. Exit code 0 when it was set.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]);
    if (event == nullptr) {
        fwprintf(stderr, L"OpenEventW(%ls) failed: %lu\n", argv[1], GetLastError());
        return 1;
    }
    SetEvent(event);
    CloseHandle(event);
    return 0;
}
