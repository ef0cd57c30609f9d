// A stand-in for the platform's managed debugging interface (ICorDebug and
// the objects it hands out), used by the stand-in shims (dbgshim.dll,
// MSCorEE.dll) and by the unit tests.
//
// After DebugActiveProcess the stand-in delivers, on its own thread, an
// attach sequence (process, app domain, assembly, module, class, thread,
// name changes) and then every event that the stand-in runtime in the target
// reports through fake_runtime_channel.h, until Detach, the end of the target
// or the stand-in's release. Each callback must be continued (the process's
// stop count back at 0) before the target's thread is let go. Stop of a
// running process is answered by the stand-in runtime in the target, as the
// platform's needs the target's runtime to run (fake_runtime_channel.h).
//
// Cues, from the environment variable CORVANE_FAKE_CORDEBUG, a comma-
// separated list:
//   initialize=HEX         Initialize fails with HEX
//   managed-handler=HEX    SetManagedHandler fails with HEX
//   unmanaged-handler=HEX  SetUnmanagedHandler fails with HEX
//   attach=HEX             DebugActiveProcess fails with HEX
//   attach-native=HEX      DebugActiveProcess fails with HEX while the target
//                          has a native debugger
//   continue=HEX           every in-band Continue fails with HEX
//   no-interface           the shims hand out no debugging interface
//   no-metahost            CLRCreateInstance fails (desktop shim)
//   enum-late=N            the meta-host enumerates no runtime N times first
// Every call the debugger makes is written as one line to the file named by
// CORVANE_FAKE_CORDEBUG_LOG, when it is set.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/cordebug.h"

struct FakeCues {
    HRESULT Initialize = S_OK;
    HRESULT ManagedHandler = S_OK;
    HRESULT UnmanagedHandler = S_OK;
    HRESULT Attach = S_OK;
    HRESULT AttachNative = S_OK;
    HRESULT Continue = S_OK;
    bool NoInterface = false;
    bool NoMetaHost = false;
    int EnumLate = 0;
};

// The cues of this process (parsed once).
const FakeCues& Cues();

// One line to the stand-in's log (printf rules, %ls for wide strings).
void FakeLog(const char* format, ...);

// A version string answered the shims' way: *length (when given) is set to
// the characters needed with the terminator; a missing or short buffer gets
// ERROR_INSUFFICIENT_BUFFER.
HRESULT FakeCopyVersion(const wchar_t* text, LPWSTR buffer, DWORD chars, DWORD* length);

// A managed exception object as the value interfaces show it.
struct FakeExceptionSpec {
    std::wstring Type = L"System.InvalidOperationException";
    bool HasMessage = true;
    std::wstring Message;
    bool ClassValue = true;               // false: the value is not of class type
    bool InheritsSystemException = true;  // false: System.Exception is not in the hierarchy
};

// The exception reference value of `spec` (one reference for the caller).
ICorDebugValue* NewFakeExceptionValue(const FakeExceptionSpec& spec);

class FakeProcess;
class FakeAppDomain;

// A process stand-in: counts Stop and Continue calls, answers Continue with
// ContinueResult, records ClearCurrentException.
FakeProcess* NewFakeProcess(DWORD processId);
ICorDebugProcess* AsProcess(FakeProcess* process);
LONG StopCount(FakeProcess* process);           // Stop calls minus Continue calls
LONG ContinueCount(FakeProcess* process);
void SetContinueResult(FakeProcess* process, HRESULT result);
DWORD ClearedThread(FakeProcess* process);      // last ClearCurrentException thread, 0 = none

// An app domain of `process`; its Continue goes to the process.
ICorDebugAppDomain* NewFakeAppDomain(FakeProcess* process);

// A thread of `process` with id `threadId`, whose register set reads the
// real context of that thread of this machine, and whose current exception
// is `exception` (none when null).
ICorDebugThread* NewFakeThread(FakeProcess* process, ICorDebugAppDomain* appDomain, DWORD threadId,
                               const FakeExceptionSpec* exception);

// The debugging interface (one reference for the caller).
ICorDebug* NewFakeCorDebug();

// Path of the first module named `name` (case-insensitive file name) loaded
// in process `pid`; empty when there is none.
std::wstring FindTargetModule(DWORD pid, const wchar_t* name);
