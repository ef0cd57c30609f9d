// A target that faults, on cue and under a debugger, at a place it knows, for
// the crash-site line of exception dumps.
//
//   crash_site.exe [--wait-debugger MS] [--deadline MS] ACTION
//
// ACTION is one of
//   lib-write    a write to address 0 by CrashSiteLibWrite in crash_site_lib.dll
//   lib-read     a read from 0xBAD0 by CrashSiteLibRead in crash_site_lib.dll
//   exe-write    the same write, by a function of this program
//   exe-read     the same read, by a function of this program
//   execute      a call to address 0xBAD0, where no module is
//   raise CODE   RaiseException(CODE (hex), 0, 2, {0x11, 0x22})
// The faulting functions fault a few instructions after their start.
//
// Prints, one line each and flushed at once:
//   pid <id>
//   exe base 0x<base>
//   lib base 0x<base>                  crash_site_lib.dll, loaded at start
//   function 0x<address>               the faulting function (0 for raise)
//   function name <name>               its name; for raise the function of
//                                      kernelbase.dll that RaiseException is
//   fault line <file>:<line>           the faulting instruction's source line
//                                      (not for execute and raise)
//   ready
// then waits up to --wait-debugger ms (default 20000) for a debugger, pauses
// 300 ms, prints "fault thread <tid>" and runs the action. A vectored
// handler reports the first exception as the process itself sees it:
//   seen code 0x<code> address 0x<address> thread <tid> params <n> 0x<p0> 0x<p1>
//   seen module <name> base 0x<base>   (or "seen module none")
// An exception that reaches the top level ends the program with code 3
// ("unhandled <code>"); a raised exception that the debugger continues
// prints "survived" and ends it with code 0. It ends by itself (code 4)
// --deadline ms after its start (default 60000).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "target_output.h"

// Each asm statement is a line of its own in the line table.
static constexpr int kExeWriteFaultLine = __LINE__ + 3;  // the movl below
extern "C" __attribute__((naked, noinline)) void CrashSiteExeWrite() {
    __asm__("xorl %eax, %eax\n\tincl %eax");
    __asm__("movl %eax, 0x0");
    __asm__("ret");
}

static constexpr int kExeReadFaultLine = __LINE__ + 3;  // the movl below
extern "C" __attribute__((naked, noinline)) void CrashSiteExeRead() {
    __asm__("xorl %eax, %eax\n\tincl %eax");
    __asm__("movl 0xBAD0, %eax");
    __asm__("ret");
}

namespace {

using FaultFn = void (*)();

volatile LONG g_Seen = 0;
DWORD g_Deadline = 60000;

unsigned long long Value(const void* p) { return static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(p)); }

LONG CALLBACK ReportFirstException(EXCEPTION_POINTERS* pointers) {
    if (InterlockedExchange(&g_Seen, 1) != 0) return EXCEPTION_CONTINUE_SEARCH;
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    Say("seen code 0x%08lX address 0x%llX thread %lu params %lu 0x%llX 0x%llX\n", record->ExceptionCode,
        Value(record->ExceptionAddress), GetCurrentThreadId(), record->NumberParameters,
        static_cast<unsigned long long>(record->ExceptionInformation[0]),
        static_cast<unsigned long long>(record->ExceptionInformation[1]));
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH] = {};
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(record->ExceptionAddress), &module) &&
        GetModuleFileNameW(module, path, MAX_PATH) != 0) {
        const wchar_t* name = wcsrchr(path, L'\\');
        Say("seen module %ls base 0x%llX\n", name ? name + 1 : path, Value(module));
    } else {
        Say("seen module none\n");
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI TopLevel(EXCEPTION_POINTERS* pointers) {
    Say("unhandled %08lX\n", pointers->ExceptionRecord->ExceptionCode);
    ExitProcess(3);
}

DWORD WINAPI Watchdog(LPVOID) {
    Sleep(g_Deadline);
    Say("deadline\n");
    ExitProcess(4);
}

int Usage() {
    fprintf(stderr, "usage: crash_site [--wait-debugger MS] [--deadline MS] lib-write|lib-read|exe-write|exe-read|"
                    "execute|raise CODE\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const DWORD start = GetTickCount();
    DWORD waitDebugger = 20000;
    int i = 1;
    for (; i + 1 < argc && wcsncmp(argv[i], L"--", 2) == 0; i += 2) {
        const DWORD value = static_cast<DWORD>(_wtoi(argv[i + 1]));
        if (wcscmp(argv[i], L"--wait-debugger") == 0) waitDebugger = value;
        else if (wcscmp(argv[i], L"--deadline") == 0) g_Deadline = value;
        else return Usage();
    }
    if (i >= argc) return Usage();
    const wchar_t* action = argv[i];
    const DWORD code = i + 1 < argc ? static_cast<DWORD>(wcstoul(argv[i + 1], nullptr, 16)) : 0;

    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(TopLevel);
    AddVectoredExceptionHandler(1, ReportFirstException);
    HANDLE watchdog = CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr);
    if (watchdog == nullptr) return 5;

    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    wchar_t* slash = wcsrchr(path, L'\\');
    if (slash) slash[1] = L'\0';
    wcscat(path, L"crash_site_lib.dll");
    HMODULE lib = LoadLibraryW(path);
    if (lib == nullptr) {
        Say("lib load failed %lu\n", GetLastError());
        return 5;
    }

    FaultFn fault = nullptr;
    if (wcscmp(action, L"lib-write") == 0) fault = reinterpret_cast<FaultFn>(GetProcAddress(lib, "CrashSiteLibWrite"));
    else if (wcscmp(action, L"lib-read") == 0) fault = reinterpret_cast<FaultFn>(GetProcAddress(lib, "CrashSiteLibRead"));
    else if (wcscmp(action, L"exe-write") == 0) fault = CrashSiteExeWrite;
    else if (wcscmp(action, L"exe-read") == 0) fault = CrashSiteExeRead;
    else if (wcscmp(action, L"execute") == 0) fault = reinterpret_cast<FaultFn>(static_cast<ULONG_PTR>(0xBAD0));
    else if (wcscmp(action, L"raise") != 0 || code == 0) return Usage();
    if (fault == nullptr && wcscmp(action, L"raise") != 0) return Usage();

    SayPid();
    Say("exe base 0x%llX\n", Value(GetModuleHandleW(nullptr)));
    Say("lib base 0x%llX\n", Value(lib));
    Say("function 0x%llX\n", Value(reinterpret_cast<const void*>(fault)));
    if (wcscmp(action, L"lib-write") == 0 || wcscmp(action, L"lib-read") == 0) {
        using LineFn = int (*)(int);
        auto line = reinterpret_cast<LineFn>(GetProcAddress(lib, "CrashSiteLibFaultLine"));
        const bool write = wcscmp(action, L"lib-write") == 0;
        Say("function name %s\n", write ? "CrashSiteLibWrite" : "CrashSiteLibRead");
        if (line != nullptr) Say("fault line crash_site_lib.cpp:%d\n", line(write ? 1 : 2));
    } else if (wcscmp(action, L"exe-write") == 0 || wcscmp(action, L"exe-read") == 0) {
        const bool write = wcscmp(action, L"exe-write") == 0;
        Say("function name %s\n", write ? "CrashSiteExeWrite" : "CrashSiteExeRead");
        Say("fault line crash_site.cpp:%d\n", write ? kExeWriteFaultLine : kExeReadFaultLine);
    } else if (fault == nullptr) {
        // The exception address of a raise lies in kernelbase.dll's function.
        HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
        const void* raise = kernelbase ? reinterpret_cast<const void*>(GetProcAddress(kernelbase, "RaiseException"))
                                       : nullptr;
        Say("function name RaiseException\n");
        Say("raise function 0x%llX\n", Value(raise));
    }
    SayReady();

    while (!IsDebuggerPresent() && GetTickCount() - start < waitDebugger) Sleep(20);
    Sleep(300);
    Say("fault thread %lu\n", GetCurrentThreadId());
    if (fault != nullptr) {
        fault();
    } else {
        const ULONG_PTR parameters[2] = {0x11, 0x22};
        RaiseException(code, 0, 2, parameters);
    }
    Say("survived\n");
    return 0;
}
