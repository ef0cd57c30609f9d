// A target that produces debug events on cue, for the debugger-trigger tests.
//
//   exception_raiser.exe [--wait-debugger MS] [--settle MS] [--deadline MS]
//                        [--heartbeat MS] [--log FILE] [--quiet 1] action...
//
// After printing "pid <id>" and "ready" it waits up to --wait-debugger ms
// (default 0) for a debugger, then --settle ms (default 300), runs the actions
// in order, and then prints "heartbeat debugged=<0|1>" every --heartbeat ms
// (default 250) until --deadline ms after its start (default 30000), when it
// exits with code 0. With --log every line also goes to FILE (for a target
// started by the debugger, whose standard output is not ours); --quiet 1
// keeps them off standard output (which a launched target shares with the
// debugger). Actions:
//   first CODE      raise CODE (hex) with RaiseException (80000003: a
//                   breakpoint instruction); a vectored handler continues it,
//                   so it is a first-chance exception only
//   cpp             raise 0xE06D7363 with the parameters of a thrown C++
//                   object whose type descriptor names ".?AVprobe_error@@"
//   unhandled CODE  raise CODE with nobody to handle it (only when a debugger
//                   is attached; the debugger continues it and the program
//                   goes on; without a debugger it is skipped)
//   dbg TEXT        OutputDebugStringA(TEXT)
//   dbgw TEXT       OutputDebugStringW(TEXT)
//   load            load probe_dll.dll from this program's folder
//   unload          unload it again
//   thread CODE     run a thread that exits with CODE (decimal), wait for it
//   sleep MS        pause
//   exit CODE       end at once with CODE (decimal)
//   runtime NAME    load the stand-in .NET runtime NAME (coreclr.dll or
//                   clr.dll) from this program's folder
//   mthrow TYPE MSG a first-chance managed exception of TYPE with message
//                   MSG ("-": no message) through the stand-in runtime
//   munhandled TYPE MSG  the same, unhandled (only under a debugger)
//   mwait MS        wait up to MS for a managed debugger ("managed debugger 0|1")
//   mbreak          a managed break request
//   mlog TEXT       a managed log message
// Each action prints one line when done ("raised <code>", "loaded <base>",
// "thread <tid> exited <code>", ...), flushed at once. An exception that
// reaches the top level without a debugger ends the program with code 3.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "target_output.h"

namespace {

volatile LONG g_Continue = 0;  // the vectored handler continues the exception being raised
HMODULE g_Probe = nullptr;

LONG CALLBACK ContinueRaised(EXCEPTION_POINTERS* pointers) {
    if (!g_Continue) return EXCEPTION_CONTINUE_SEARCH;
    // A breakpoint instruction is continued after the instruction.
    CONTEXT* context = pointers->ContextRecord;
    if (pointers->ExceptionRecord->ExceptionCode == EXCEPTION_BREAKPOINT &&
        *reinterpret_cast<const unsigned char*>(context->Rip) == 0xCC) {
        context->Rip += 1;
    }
    return EXCEPTION_CONTINUE_EXECUTION;
}

LONG WINAPI TopLevel(EXCEPTION_POINTERS* pointers) {
    Say("unhandled without debugger %08lX\n", pointers->ExceptionRecord->ExceptionCode);
    ExitProcess(3);
}

// The records the C++ runtime of the platform's compiler hands to
// RaiseException for a thrown object; every link is a 32-bit offset from the
// module base (here the start of this block).
struct ThrowLayout {
    DWORD ThrowInfo[4];       // attributes, unwind, forward compat, catchable-type array
    DWORD CatchableArray[2];  // count, first catchable type
    DWORD CatchableType[2];   // properties, type descriptor
    ULONG64 Descriptor[2];    // vftable, spare; the name follows
    char Name[32];
};
ThrowLayout g_Throw;
int g_Thrown = 7;

void RaiseCpp() {
    const auto offset = [](const void* p) {
        return static_cast<DWORD>(reinterpret_cast<const char*>(p) - reinterpret_cast<const char*>(&g_Throw));
    };
    memset(&g_Throw, 0, sizeof(g_Throw));
    g_Throw.ThrowInfo[3] = offset(g_Throw.CatchableArray);
    g_Throw.CatchableArray[0] = 1;
    g_Throw.CatchableArray[1] = offset(g_Throw.CatchableType);
    g_Throw.CatchableType[1] = offset(g_Throw.Descriptor);
    strcpy(g_Throw.Name, ".?AVprobe_error@@");
    ULONG_PTR parameters[4] = {0x19930520, reinterpret_cast<ULONG_PTR>(&g_Thrown),
                               reinterpret_cast<ULONG_PTR>(&g_Throw), reinterpret_cast<ULONG_PTR>(&g_Throw)};
    InterlockedExchange(&g_Continue, 1);
    RaiseException(0xE06D7363, 0, 4, parameters);
    InterlockedExchange(&g_Continue, 0);
}

// A breakpoint is a real breakpoint instruction: the platform moves the
// instruction pointer of a raised breakpoint back by one when it is continued.
void RaiseHandled(DWORD code) {
    InterlockedExchange(&g_Continue, 1);
    if (code == EXCEPTION_BREAKPOINT) {
        __asm__ volatile("int3");
    } else {
        RaiseException(code, 0, 0, nullptr);
    }
    InterlockedExchange(&g_Continue, 0);
}

DWORD WINAPI ExitWithCode(LPVOID code) {
    return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(code));
}

void LoadProbe() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    wchar_t* slash = wcsrchr(path, L'\\');
    if (slash) slash[1] = L'\0';
    wcscat(path, L"probe_dll.dll");
    g_Probe = LoadLibraryW(path);
    if (g_Probe) {
        Say("loaded %p\n", static_cast<void*>(g_Probe));
    } else {
        Say("load failed %lu\n", GetLastError());
    }
}

// The stand-in runtime's entry points (fake_runtime.cpp).
using RuntimeThrowFn = void (*)(const wchar_t*, const wchar_t*, int);
using RuntimeBreakFn = void (*)();
using RuntimeLogFn = void (*)(const wchar_t*);
using RuntimeWaitFn = int (*)(DWORD);
RuntimeWaitFn g_RuntimeWait = nullptr;
RuntimeThrowFn g_RuntimeThrow = nullptr;
RuntimeBreakFn g_RuntimeBreak = nullptr;
RuntimeLogFn g_RuntimeLog = nullptr;

void LoadRuntime(const wchar_t* name) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    wchar_t* slash = wcsrchr(path, L'\\');
    if (slash) slash[1] = L'\0';
    wcscat(path, name);
    HMODULE runtime = LoadLibraryW(path);
    if (runtime == nullptr) {
        Say("runtime load failed %lu\n", GetLastError());
        return;
    }
    g_RuntimeThrow = reinterpret_cast<RuntimeThrowFn>(GetProcAddress(runtime, "FakeRuntimeThrow"));
    g_RuntimeBreak = reinterpret_cast<RuntimeBreakFn>(GetProcAddress(runtime, "FakeRuntimeBreak"));
    g_RuntimeLog = reinterpret_cast<RuntimeLogFn>(GetProcAddress(runtime, "FakeRuntimeLog"));
    g_RuntimeWait = reinterpret_cast<RuntimeWaitFn>(GetProcAddress(runtime, "FakeRuntimeWaitForDebugger"));
    Say("runtime %ls loaded %p\n", name, static_cast<void*>(runtime));
}

DWORD Hex(const wchar_t* text) {
    return static_cast<DWORD>(wcstoul(text, nullptr, 16));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const DWORD start = GetTickCount();
    DWORD waitDebugger = 0, settle = 300, deadline = 30000, heartbeat = 250;
    int i = 1;
    for (; i + 1 < argc && wcsncmp(argv[i], L"--", 2) == 0; i += 2) {
        const DWORD value = static_cast<DWORD>(_wtoi(argv[i + 1]));
        if (wcscmp(argv[i], L"--wait-debugger") == 0) waitDebugger = value;
        else if (wcscmp(argv[i], L"--settle") == 0) settle = value;
        else if (wcscmp(argv[i], L"--deadline") == 0) deadline = value;
        else if (wcscmp(argv[i], L"--heartbeat") == 0) heartbeat = value;
        else if (wcscmp(argv[i], L"--quiet") == 0) g_SayQuiet = value != 0;
        else if (wcscmp(argv[i], L"--log") == 0) g_SayLog = _wfopen(argv[i + 1], L"a");
    }

    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(TopLevel);
    AddVectoredExceptionHandler(1, ContinueRaised);

    SayPid();
    Say("main thread %lu\n", GetCurrentThreadId());
    SayReady();

    while (!IsDebuggerPresent() && GetTickCount() - start < waitDebugger) Sleep(20);
    Say("debugger %d\n", IsDebuggerPresent() ? 1 : 0);
    Sleep(settle);

    for (; i < argc; ++i) {
        const wchar_t* action = argv[i];
        const wchar_t* value = i + 1 < argc ? argv[i + 1] : L"0";
        if (wcscmp(action, L"first") == 0) {
            RaiseHandled(Hex(value));
            Say("raised %08lX\n", Hex(value));
            ++i;
        } else if (wcscmp(action, L"cpp") == 0) {
            RaiseCpp();
            Say("raised E06D7363\n");
        } else if (wcscmp(action, L"unhandled") == 0) {
            if (IsDebuggerPresent()) {
                RaiseException(Hex(value), 0, 0, nullptr);
                Say("survived unhandled %08lX\n", Hex(value));
            } else {
                Say("skipped unhandled %08lX\n", Hex(value));
            }
            ++i;
        } else if (wcscmp(action, L"dbg") == 0) {
            char narrow[1024] = {};
            WideCharToMultiByte(CP_ACP, 0, value, -1, narrow, sizeof(narrow), nullptr, nullptr);
            OutputDebugStringA(narrow);
            Say("dbg sent\n");
            ++i;
        } else if (wcscmp(action, L"dbgw") == 0) {
            OutputDebugStringW(value);
            Say("dbgw sent\n");
            ++i;
        } else if (wcscmp(action, L"load") == 0) {
            LoadProbe();
        } else if (wcscmp(action, L"unload") == 0) {
            if (g_Probe) FreeLibrary(g_Probe);
            g_Probe = nullptr;
            Say("unloaded\n");
        } else if (wcscmp(action, L"thread") == 0) {
            DWORD tid = 0;
            const ULONG_PTR code = static_cast<ULONG_PTR>(_wtoi(value));
            HANDLE thread = CreateThread(nullptr, 0, ExitWithCode, reinterpret_cast<LPVOID>(code), 0, &tid);
            if (thread) {
                WaitForSingleObject(thread, INFINITE);
                DWORD exitCode = 0;
                GetExitCodeThread(thread, &exitCode);
                CloseHandle(thread);
                Say("thread %lu exited %lu\n", tid, exitCode);
            }
            ++i;
        } else if (wcscmp(action, L"sleep") == 0) {
            Sleep(static_cast<DWORD>(_wtoi(value)));
            ++i;
        } else if (wcscmp(action, L"runtime") == 0) {
            LoadRuntime(value);
            ++i;
        } else if ((wcscmp(action, L"mthrow") == 0 || wcscmp(action, L"munhandled") == 0) && i + 2 < argc) {
            const bool unhandled = action[1] == L'u';
            const wchar_t* message = wcscmp(argv[i + 2], L"-") == 0 ? nullptr : argv[i + 2];
            if (g_RuntimeThrow) g_RuntimeThrow(value, message, unhandled ? 1 : 0);
            Say("managed %ls %ls done\n", unhandled ? L"unhandled" : L"throw", value);
            i += 2;
        } else if (wcscmp(action, L"mwait") == 0) {
            const int attached = g_RuntimeWait ? g_RuntimeWait(static_cast<DWORD>(_wtoi(value))) : 0;
            Say("managed debugger %d\n", attached);
            ++i;
        } else if (wcscmp(action, L"mbreak") == 0) {
            if (g_RuntimeBreak) g_RuntimeBreak();
            Say("managed break done\n");
        } else if (wcscmp(action, L"mlog") == 0) {
            if (g_RuntimeLog) g_RuntimeLog(value);
            Say("managed log done\n");
            ++i;
        } else if (wcscmp(action, L"exit") == 0) {
            Say("exiting %d\n", _wtoi(value));
            ExitProcess(static_cast<UINT>(_wtoi(value)));
        } else {
            Say("unknown action %ls\n", action);
        }
    }
    Say("actions done\n");

    while (GetTickCount() - start < deadline) {
        Say("heartbeat debugged=%d\n", IsDebuggerPresent() ? 1 : 0);
        Sleep(heartbeat);
    }
    Say("deadline\n");
    return 0;
}
