// Structured exception guard. MSVC has __try/__except. MinGW GCC has no
// __try, so on x64 the guarded call goes through a small assembly thunk
// whose unwind information names a language handler (.seh_handler): the
// system's exception dispatch reaches that handler only for an exception
// that no frame of the routine handled, exactly the frames __except covers.
// On x86 the guard links a registration record of its own instead.
#include "platform/seh_guard.h"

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

BOOL CallWithExceptionGuard(GuardedRoutine routine, PVOID a, PVOID b, PVOID c, PVOID d,
                            GuardExceptionAction onException) {
    DWORD code = 0;
    __try {
        return CallKeepingStack(routine, a, b, c, d);
    } __except (code = GetExceptionCode(), EXCEPTION_EXECUTE_HANDLER) {
    }
    if (onException) onException(code);
    ExitProcess(1);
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
    if (action) action(record->ExceptionCode);
    ExitProcess(1);
}

BOOL CallWithExceptionGuard(GuardedRoutine routine, PVOID a, PVOID b, PVOID c, PVOID d,
                            GuardExceptionAction onException) {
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
    if (action) action(record->ExceptionCode);
    ExitProcess(1);
}

}  // namespace

BOOL CallWithExceptionGuard(GuardedRoutine routine, PVOID a, PVOID b, PVOID c, PVOID d,
                            GuardExceptionAction onException) {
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
