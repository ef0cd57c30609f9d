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
// points the reader at the dump's exception stream. Returns the result of
// StartDump.
HRESULT TakeJitDump(CCorvaneWriteDump* request, DWORD processId, HANDLE jitEvent, HANDLE process,
                    ULONG64 infoAddress);

// Exception information for a request: a fresh block with zeroed records,
// thread id 0 and ClientPointers FALSE, then, when the whole 40-byte record
// at `infoAddress` can be read through `process`, its thread id and the
// context and exception record it points to (a record that cannot be read
// stays zero). The caller owns the result (delete).
OwnedExceptionInfo* ReadJitExceptionInfo(HANDLE process, ULONG64 infoAddress);

// The trigger message, cut to 519 characters like every trigger message.
std::wstring ComposeJitTriggerMessage(DWORD processId, HANDLE jitEvent, bool throughTarget,
                                      ULONG64 infoAddress);
