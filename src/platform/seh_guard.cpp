// Structured exception guard. MSVC has __try/__except. MinGW GCC has no
// __try, so on x64 the guarded call goes through a small assembly thunk
// whose unwind information names a language handler (.seh_handler): the
// system's exception dispatch reaches that handler only for an exception
// that no frame of the routine handled, exactly the frames __except covers.
// On x86 the guard links a registration record of its own instead.
#include "platform/seh_guard.h"

#include "platform/critical_section.h"
#include "platform/handles.h"

namespace {

// Threads the action thread watches while they are inside a guarded call.
// A routine can exhaust its stack so far that the system finds no room to
// raise the overflow on it (Wine then ends the thread quietly): the thread
// is gone, no handler ran, and its caller would wait for it for ever.
constexpr DWORD kWatchedThreads = MAXIMUM_WAIT_OBJECTS - 2;

// The hand-off and the watch live as long as the process (the action thread
// waits on their handles until it ends): their handles are plain, and a
// slot's thread handle is closed only when the thread has ended.
struct WatchedThread {
    HANDLE Thread = nullptr;     // owned by the watch; null when the slot is free
    volatile LONG Inside = 0;    // the thread is in a guarded call now
};

// The exception handed from the faulting thread to the action thread. The
// first one to arrive is taken; the process ends with its action.
struct GuardHandOff {
    HANDLE Raised = nullptr;     // set once an exception was handed over
    HANDLE Changed = nullptr;    // a thread joined the watch
    volatile LONG Taken = 0;
    volatile LONG Stop = 0;      // the run is over: the action thread ends
    HANDLE Thread = nullptr;     // the action thread, joined by EndExceptionGuard
    GuardExceptionAction Action = nullptr;
    DWORD Code = 0;
    SRWLOCK Lock = SRWLOCK_INIT;  // the slots' handles
    WatchedThread Watched[kWatchedThreads];
};

GuardHandOff g_GuardHandOff;

// The code reported for a thread that ended inside the routine: only a stack
// overflow that could not be raised ends it there without an exception.
constexpr DWORD kStatusStackOverflow = 0xC00000FD;

bool HandOver(GuardExceptionAction action, DWORD code) {
    if (InterlockedCompareExchange(&g_GuardHandOff.Taken, 1, 0) != 0) return false;
    g_GuardHandOff.Action = action;
    g_GuardHandOff.Code = code;
    return true;
}

// The action of every guarded call is the same one (the only routine
// guarded is the operator's); the last one seen serves a vanished thread.
GuardExceptionAction volatile g_LastAction = nullptr;

DWORD WINAPI GuardActionProc(LPVOID) {
    for (;;) {
        HANDLE handles[2 + kWatchedThreads] = {g_GuardHandOff.Raised, g_GuardHandOff.Changed};
        DWORD slots[kWatchedThreads] = {};
        DWORD count = 2;
        {
            const ScopedSharedLock lock(g_GuardHandOff.Lock);
            for (DWORD i = 0; i < kWatchedThreads; ++i) {
                if (g_GuardHandOff.Watched[i].Thread == nullptr) continue;
                slots[count - 2] = i;
                handles[count++] = g_GuardHandOff.Watched[i].Thread;
            }
        }

        const DWORD result = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0) break;
        if (result == WAIT_OBJECT_0 + 1) {
            if (g_GuardHandOff.Stop != 0) return 0;
            continue;
        }
        if (result < WAIT_OBJECT_0 + 2 || result >= WAIT_OBJECT_0 + count) {
            Sleep(100);  // a wait that failed: look again
            continue;
        }
        WatchedThread& ended = g_GuardHandOff.Watched[slots[result - WAIT_OBJECT_0 - 2]];
        if (ended.Inside != 0) {
            if (HandOver(g_LastAction, kStatusStackOverflow)) break;
            continue;
        }
        // It left the routine and ended as threads do.
        const ScopedExclusiveLock lock(g_GuardHandOff.Lock);
        UniqueHandle endedThread(ended.Thread);  // closed here, its slot freed
        ended.Thread = nullptr;
    }
    if (g_GuardHandOff.Action) g_GuardHandOff.Action(g_GuardHandOff.Code);
    ExitProcess(1);
}

// Runs on the faulting thread, possibly at the very end of its stack:
// with the action thread there, nothing here needs more than a wait does.
[[noreturn]] void RunGuardAction(GuardExceptionAction action, DWORD code) {
    if (g_GuardHandOff.Raised != nullptr) {
        if (HandOver(action, code)) SetEvent(g_GuardHandOff.Raised);
        // The action thread ends the process (another faulting thread's
        // exception, taken first, as well).
        for (;;) Sleep(INFINITE);
    }
    if (action) action(code);
    ExitProcess(1);
}

// Stack kept back on the calling thread for the dispatch of an overflow.
constexpr ULONG kOverflowReserveBytes = 16 * 1024;

// The calling thread's slot in the watch, taken at its first guarded call
// (null when there is no action thread or no free slot).
WatchedThread* WatchCallingThread() {
    static thread_local bool joined = false;
    static thread_local WatchedThread* slot = nullptr;
    if (joined || g_GuardHandOff.Raised == nullptr) return slot;
    joined = true;
    ULONG reserve = kOverflowReserveBytes;
    SetThreadStackGuarantee(&reserve);

    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &duplicate, SYNCHRONIZE,
                         FALSE, 0))
        return nullptr;
    UniqueHandle thread(duplicate);
    {
        const ScopedExclusiveLock lock(g_GuardHandOff.Lock);
        for (WatchedThread& watched : g_GuardHandOff.Watched) {
            if (watched.Thread != nullptr) continue;
            watched.Inside = 0;
            watched.Thread = thread.release();  // the watch's now
            slot = &watched;
            break;
        }
    }
    if (slot == nullptr) return nullptr;
    SetEvent(g_GuardHandOff.Changed);
    return slot;
}

// Marks the calling thread inside a guarded call for the time of its life.
class InsideGuardedCall {
public:
    explicit InsideGuardedCall(GuardExceptionAction action) : slot_(WatchCallingThread()) {
        g_LastAction = action;
        if (slot_) InterlockedExchange(&slot_->Inside, 1);
    }
    ~InsideGuardedCall() {
        if (slot_) InterlockedExchange(&slot_->Inside, 0);
    }
    InsideGuardedCall(const InsideGuardedCall&) = delete;
    InsideGuardedCall& operator=(const InsideGuardedCall&) = delete;

private:
    WatchedThread* slot_;
};

}  // namespace

bool PrepareExceptionGuard() {
    if (g_GuardHandOff.Raised != nullptr) return true;
    UniqueHandle raised(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle changed(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!raised || !changed) return false;
    g_GuardHandOff.Raised = raised.get();
    g_GuardHandOff.Changed = changed.get();
    // The thread lives until EndExceptionGuard, which joins it.
    UniqueHandle thread(CreateThread(nullptr, 0, GuardActionProc, nullptr, 0, nullptr));
    if (!thread) {
        g_GuardHandOff.Raised = nullptr;
        g_GuardHandOff.Changed = nullptr;
        return false;
    }
    // The events stay for the life of the process; the thread is joined by
    // EndExceptionGuard.
    raised.release();
    changed.release();
    g_GuardHandOff.Thread = thread.release();
    return true;
}

void EndExceptionGuard() {
    if (g_GuardHandOff.Thread == nullptr) return;
    const UniqueHandle thread(g_GuardHandOff.Thread);  // closed once it is joined
    g_GuardHandOff.Thread = nullptr;
    InterlockedExchange(&g_GuardHandOff.Stop, 1);
    SetEvent(g_GuardHandOff.Changed);
    // An exception handed over first: the action thread ends the process.
    WaitForSingleObject(thread.get(), INFINITE);
}

#if defined(_MSC_VER)

#if defined(_M_IX86)
// See CorvaneCallKeepingStack below: the routine may pop 12 bytes or 16.
static BOOL CallKeepingStack(GuardedRoutine routine, PVOID a, PVOID b, PVOID c, PVOID d) {
    BOOL result;
    __asm {
        mov esi, esp
        push d
        push c
        push b
        push a
        call routine
        mov esp, esi
        mov result, eax
    }
    return result;
}
#else
static BOOL CallKeepingStack(GuardedRoutine routine, PVOID a, PVOID b, PVOID c, PVOID d) {
    return routine(a, b, c, d);
}
#endif

// __try cannot share a function with an object to unwind.
static BOOL CallUnderTry(GuardedRoutine routine, PVOID a, PVOID b, PVOID c, PVOID d,
                         GuardExceptionAction onException) {
    DWORD code = 0;
    __try {
        return CallKeepingStack(routine, a, b, c, d);
    } __except (code = GetExceptionCode(), EXCEPTION_EXECUTE_HANDLER) {
    }
    RunGuardAction(onException, code);
}

BOOL CallWithExceptionGuard(GuardedRoutine routine, PVOID a, PVOID b, PVOID c, PVOID d,
                            GuardExceptionAction onException) {
    InsideGuardedCall inside(onException);
    return CallUnderTry(routine, a, b, c, d, onException);
}

#elif defined(__GNUC__) && defined(__x86_64__)

extern "C" BOOL CorvaneGuardedCall(GuardedRoutine routine, PVOID a, PVOID b, PVOID c, PVOID d,
                                   GuardExceptionAction onException);
extern "C" EXCEPTION_DISPOSITION CorvaneGuardHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                                     CONTEXT* context, void* dispatcherContext);

// Frame of the thunk (no frame register, so the establisher frame is the
// stack pointer after the prologue):
//   [rsp+0..31]  home space of the routine
//   [rsp+32]     the action, read by the handler
//   [rsp+40..55] padding to keep rsp 16-byte aligned at the call
// On entry the fifth argument (d) is at entry rsp+40 and the sixth (the
// action) at entry rsp+48, that is rsp+96 and rsp+104 after the prologue.
asm(R"(
    .text
    .p2align 4
    .globl CorvaneGuardedCall
    .def CorvaneGuardedCall; .scl 2; .type 32; .endef
    .seh_proc CorvaneGuardedCall
CorvaneGuardedCall:
    subq $56, %rsp
    .seh_stackalloc 56
    .seh_handler CorvaneGuardHandler, @except
    .seh_endprologue
    movq 104(%rsp), %rax
    movq %rax, 32(%rsp)
    movq %rcx, %rax
    movq %rdx, %rcx
    movq %r8, %rdx
    movq %r9, %r8
    movq 96(%rsp), %r9
    call *%rax
    nop
    addq $56, %rsp
    ret
    .seh_endproc
)");

extern "C" EXCEPTION_DISPOSITION CorvaneGuardHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                                     CONTEXT*, void*) {
    // Unwinding through the thunk (a longjmp, or a C++ exception caught
    // further up) is not ours to stop.
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    auto action = *reinterpret_cast<GuardExceptionAction*>(static_cast<BYTE*>(establisherFrame) + 32);
    RunGuardAction(action, record->ExceptionCode);
}

BOOL CallWithExceptionGuard(GuardedRoutine routine, PVOID a, PVOID b, PVOID c, PVOID d,
                            GuardExceptionAction onException) {
    InsideGuardedCall inside(onException);
    return CorvaneGuardedCall(routine, a, b, c, d, onException);
}

#elif defined(__GNUC__) && defined(__i386__)

#include <intrin.h>

// On x86 the handlers are a chain of registration records on the stack,
// headed at fs:[0]. The guard puts its own record at the head for the time
// of the call; the routine's own records go above it, so the guard's
// handler sees only what the routine left unhandled. The action follows the
// record, where the handler finds it through its establisher frame.
// On x86 the routines are __stdcall and pop their own arguments: one written
// for the platform's three-argument callback pops 12 bytes where the guard
// pushed 16. The thunk keeps its stack pointer in ebp (which the routine
// preserves) and restores it after the call, so either shape returns cleanly.
extern "C" BOOL CorvaneCallKeepingStack(GuardedRoutine routine, PVOID a, PVOID b, PVOID c, PVOID d);

asm(R"(
    .text
    .p2align 4
    .globl _CorvaneCallKeepingStack
    .def _CorvaneCallKeepingStack; .scl 2; .type 32; .endef
_CorvaneCallKeepingStack:
    pushl %ebp
    movl %esp, %ebp
    pushl 24(%ebp)
    pushl 20(%ebp)
    pushl 16(%ebp)
    pushl 12(%ebp)
    call *8(%ebp)
    movl %ebp, %esp
    popl %ebp
    ret
)");

namespace {

struct GuardFrame {
    EXCEPTION_REGISTRATION_RECORD Record;
    GuardExceptionAction Action;
};

EXCEPTION_DISPOSITION NTAPI CorvaneGuardHandler(EXCEPTION_RECORD* record, PVOID establisherFrame, CONTEXT*,
                                                PVOID) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    GuardExceptionAction action = static_cast<GuardFrame*>(establisherFrame)->Action;
    RunGuardAction(action, record->ExceptionCode);
}

}  // namespace

BOOL CallWithExceptionGuard(GuardedRoutine routine, PVOID a, PVOID b, PVOID c, PVOID d,
                            GuardExceptionAction onException) {
    InsideGuardedCall inside(onException);
    GuardFrame frame = {};
    frame.Record.Next = reinterpret_cast<EXCEPTION_REGISTRATION_RECORD*>(__readfsdword(0));
    frame.Record.Handler = CorvaneGuardHandler;
    frame.Action = onException;
    // The record must be complete before it is linked, and stay linked for
    // exactly the call.
    asm volatile("" ::: "memory");
    __writefsdword(0, reinterpret_cast<DWORD>(&frame.Record));
    asm volatile("" ::: "memory");
    BOOL result = CorvaneCallKeepingStack(routine, a, b, c, d);
    asm volatile("" ::: "memory");
    __writefsdword(0, reinterpret_cast<DWORD>(frame.Record.Next));
    return result;
}

#else
#error "CallWithExceptionGuard needs MSVC, or MinGW GCC for x64 or x86"
#endif
