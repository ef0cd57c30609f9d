// Structured exception guard. MSVC has __try/__except. MinGW GCC has no
// __try, so on x64 the guarded call goes through a small assembly thunk
// whose unwind information names a language handler (.seh_handler): the
// system's exception dispatch reaches that handler only for an exception
// that no frame of the routine handled, exactly the frames __except covers.
#include "platform/seh_guard.h"

#if defined(_MSC_VER)

BOOL CallWithExceptionGuard(GuardedRoutine routine, PVOID a, PVOID b, PVOID c, PVOID d,
                            GuardExceptionAction onException) {
    DWORD code = 0;
    __try {
        return routine(a, b, c, d);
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

#else
#error "CallWithExceptionGuard needs MSVC or MinGW GCC for x64"
#endif
