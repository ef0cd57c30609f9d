// The just-in-time (AeDebug) dump of a crashing process: the exception
// information read from the process's JIT_DEBUG_INFO record, the trigger
// message, and the dump itself.
#pragma once

#include <windows.h>

#include <string>

class CCorvaneWriteDump;
struct OwnedExceptionInfo;

// Writes the post-mortem dump of `processId` and returns when done. The
// record at `infoAddress` is read through `process`; when `process` is the
// target's own handle the message names the record (.jdinfo), otherwise it
// points the reader at the dump's exception stream. Without a valid record
// the dump is written without an exception stream, a status line says why,
// and the request's JitRecordInvalid is set. Returns the result of
// StartDump.
HRESULT TakeJitDump(CCorvaneWriteDump* request, DWORD processId, HANDLE jitEvent, HANDLE process,
                    ULONG64 infoAddress);

// Why the JIT_DEBUG_INFO at an address gave no exception record to use.
enum class JitRecordFault {
    None,                   // the record is valid
    NoAddress,              // the information address is 0
    InformationUnreadable,  // the 40 bytes cannot be read
    WrongSize,              // its size field is not 40 (Value: the field)
    ForeignThread,          // its thread is not one of the target's (Value: the thread id)
    RecordUnreadable,       // the exception record cannot be read (Value: its address)
    ContextUnreadable,      // the context record cannot be read (Value: its address)
};
struct JitRecordCheck {
    JitRecordFault Fault = JitRecordFault::None;
    ULONG64 Value = 0;
};

// Exception information for a request from the JIT_DEBUG_INFO at
// `infoAddress`, read through `process`: its thread id and the context and
// exception record it points to. Null when there is no valid record: the
// information cannot be read whole, its size field is not 40, its thread is
// not a thread of `processId`, or either record cannot be read whole.
// `check` says why. The caller owns the result (delete).
OwnedExceptionInfo* ReadJitExceptionInfo(HANDLE process, ULONG64 infoAddress, DWORD processId,
                                         JitRecordCheck& check);

// The status line of a dump written without an exception stream, ending
// in a line feed.
std::wstring ComposeJitRecordStatus(const JitRecordCheck& check, ULONG64 infoAddress, DWORD processId);

// The trigger message, cut to 519 characters like every trigger message.
std::wstring ComposeJitTriggerMessage(DWORD processId, HANDLE jitEvent, bool throughTarget,
                                      ULONG64 infoAddress);
