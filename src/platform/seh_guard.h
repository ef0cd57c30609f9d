// A structured exception guard around one call of a four-argument routine:
// an exception that leaves the routine (hardware faults, RaiseException,
// uncaught C++ exceptions) is not passed on but handed to an action, and
// the process ends. Exceptions the routine handles itself are not seen.
// The compiler difference (MSVC __try/__except, MinGW GCC without __try)
// lives only in seh_guard.cpp.
#pragma once

#include <windows.h>

using GuardedRoutine = BOOL(CALLBACK*)(PVOID, PVOID, PVOID, PVOID);
// Called with the exception code. It should end the process; if it
// returns, the guard ends it with ExitProcess(1).
using GuardExceptionAction = void (*)(DWORD exceptionCode);

// Starts the thread that runs the action of a guard that caught an
// exception. The faulting thread may have no stack left (a stack overflow in
// the routine): it only hands the exception over and waits there, and the
// action runs on this thread, which has the whole of its own stack. Call it
// once, before the first guarded call; a later call does nothing. Without
// it, or when the thread cannot be started (false), the action runs on the
// faulting thread.
bool PrepareExceptionGuard();

// Stops the action thread and waits for it to end; to be called once no
// guarded call can be in progress (every dump thread has ended). An
// exception handed over before it still runs its action and ends the
// process. Nothing happens without a started action thread.
void EndExceptionGuard();

BOOL CallWithExceptionGuard(GuardedRoutine routine, PVOID a, PVOID b, PVOID c, PVOID d,
                            GuardExceptionAction onException);
