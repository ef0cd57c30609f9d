// A target with one thread parked in a known chain of calls, for the stack
// walks of independent dump readers.
//
//   call_chain.exe [--raise CODE] [--wait-debugger MS] [--seconds N]
//
// A worker thread calls ChainOuter -> ChainMiddle -> ChainInner. Each of them
// records its own return address, so the chain a reader must find is known
// exactly. ChainInner then waits (or, with --raise, first waits up to
// --wait-debugger ms for a debugger and raises CODE, hex, which a vectored
// handler continues: a first-chance exception only, raised once "ready" is
// out) until --seconds after the start (default 60), when the program ends
// by itself.
//
// Prints, one line each and flushed at once:
//   pid <id>
//   chain <thread id> <return into ChainMiddle> <into ChainOuter> <into the thread procedure>
//   ready
//   raised <code>          (with --raise, once the exception was continued)
// Addresses are hex, as printf's %p writes them. Built with frame pointers
// (tests/CMakeLists.txt), so that a walker without symbols can follow the
// chain on x86 as well.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "target_output.h"

namespace {

DWORD g_RaiseCode = 0;
DWORD g_WaitDebuggerMs = 0;
DWORD g_Seconds = 60;
HANDLE g_ChainReady = nullptr;
void* g_Returns[3] = {};

LONG CALLBACK ContinueRaised(EXCEPTION_POINTERS* pointers) {
    if (g_RaiseCode != 0 && pointers->ExceptionRecord->ExceptionCode == g_RaiseCode) {
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

__attribute__((noinline)) void ChainInner() {
    g_Returns[0] = __builtin_return_address(0);
    SetEvent(g_ChainReady);
    if (g_RaiseCode != 0) {
        DWORD start = GetTickCount();
        while (!IsDebuggerPresent() && GetTickCount() - start < g_WaitDebuggerMs) Sleep(20);
        RaiseException(g_RaiseCode, 0, 0, nullptr);
        Say("raised %08lX\n", g_RaiseCode);
    }
    Sleep(g_Seconds * 1000);
    // Keeps the call from becoming a tail call, so the frame stays.
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void ChainMiddle() {
    g_Returns[1] = __builtin_return_address(0);
    ChainInner();
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void ChainOuter() {
    g_Returns[2] = __builtin_return_address(0);
    ChainMiddle();
    asm volatile("" ::: "memory");
}

DWORD WINAPI ChainThreadProc(LPVOID) {
    ChainOuter();
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        if (wcscmp(argv[i], L"--raise") == 0) {
            g_RaiseCode = wcstoul(argv[i + 1], nullptr, 16);
        } else if (wcscmp(argv[i], L"--wait-debugger") == 0) {
            g_WaitDebuggerMs = wcstoul(argv[i + 1], nullptr, 10);
        } else if (wcscmp(argv[i], L"--seconds") == 0) {
            g_Seconds = wcstoul(argv[i + 1], nullptr, 10);
        } else {
            fprintf(stderr, "call_chain: unknown argument %ls\n", argv[i]);
            return 2;
        }
    }
    AddVectoredExceptionHandler(1, ContinueRaised);
    SayPid();
    g_ChainReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD tid = 0;
    HANDLE thread = CreateThread(nullptr, 0, ChainThreadProc, nullptr, 0, &tid);
    if (thread == nullptr) return 3;
    WaitForSingleObject(g_ChainReady, INFINITE);
    Say("chain %lu %p %p %p\n", tid, g_Returns[0], g_Returns[1], g_Returns[2]);
    SayReady();
    WaitForSingleObject(thread, (g_Seconds + 5) * 1000);
    return 0;
}
