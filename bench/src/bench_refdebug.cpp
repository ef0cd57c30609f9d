// Reference debugger: attaches and only waits for and continues debug
// events (first-chance exceptions passed back unhandled) until the target
// exits or detaches after the given seconds.
//   bench_refdebug.exe <pid> [seconds]
// Prints "attached" once attached and "events <n>" at the end.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    DWORD pid = wcstoul(argv[1], nullptr, 10);
    DWORD seconds = argc > 2 ? wcstoul(argv[2], nullptr, 10) : 600;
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
