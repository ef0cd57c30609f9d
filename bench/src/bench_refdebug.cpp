// Reference debugger: attaches and only waits for and continues debug
// events (first-chance exceptions passed back unhandled) until the target
// exits or detaches after the given seconds. With --device it also makes,
// for every exception event, one attempt to open the debug-logger device
// that Corvane's output channel makes for every status line while the
// device is absent: the bare loop plus that one step.
//   bench_refdebug.exe <pid> [seconds] [--device]
// Prints "attached" once attached and "events <n>" at the end.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <cstring>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    DWORD pid = wcstoul(argv[1], nullptr, 10);
    DWORD seconds = argc > 2 ? wcstoul(argv[2], nullptr, 10) : 600;
    bool device = argc > 3 && !wcscmp(argv[3], L"--device");
    if (!DebugActiveProcess(pid)) return 3;
    DebugSetProcessKillOnExit(FALSE);
    printf("attached\n");
    fflush(stdout);
    unsigned long events = 0;
    bool initialBreak = true;
    DWORD deadline = GetTickCount() + seconds * 1000;
    for (;;) {
        DEBUG_EVENT event;
        if (!WaitForDebugEvent(&event, 200)) {
            if (static_cast<LONG>(deadline - GetTickCount()) <= 0) break;
            continue;
        }
        ++events;
        DWORD status = DBG_CONTINUE;
        if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
            if (initialBreak && event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
                initialBreak = false;
            } else {
                status = DBG_EXCEPTION_NOT_HANDLED;
                if (device) {
                    HANDLE logger = CreateFileW(L"\\\\.\\Global\\WendleDebugLogger", GENERIC_READ | GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                    if (logger != INVALID_HANDLE_VALUE) CloseHandle(logger);
                }
            }
        } else if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
            if (event.u.CreateProcessInfo.hFile) CloseHandle(event.u.CreateProcessInfo.hFile);
        } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) {
            if (event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
        if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) break;
    }
    DebugActiveProcessStop(pid);
    printf("events %lu\n", events);
    return 0;
}
