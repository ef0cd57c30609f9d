// Dumps taken from a copy of the target: one process snapshot per request,
// or one reflection clone per kind (a small dump of the live target into the
// kind's .dmp, the kind's dump of the clone into its .DbgCfg.dmp).
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include "dump/dump_size.h"

class CCorvaneWriteDump;

// Flag set of the small dump of the live target in reflection mode: handle
// data, process thread data, thread information.
constexpr DWORD kReflectionSmallDumpFlags = 0x00001104;

// Takes the request's snapshot (when the platform has the snapshot calls);
// on success releases the target (-k ends it only after the whole dump).
void CaptureSnapshot(CCorvaneWriteDump* request);
// Frees the request's snapshot, if it has one; false when it had none.
bool FreeSnapshot(CCorvaneWriteDump* request);

HRESULT WriteDumpSnapshot(CCorvaneWriteDump* request, DumpSize kind, PMINIDUMP_EXCEPTION_INFORMATION exception,
                          PMINIDUMP_USER_STREAM_INFORMATION streams, PMINIDUMP_CALLBACK_INFORMATION callback);
HRESULT WriteDumpReflection(CCorvaneWriteDump* request, DumpSize kind, PMINIDUMP_EXCEPTION_INFORMATION exception,
                            PMINIDUMP_USER_STREAM_INFORMATION streams, PMINIDUMP_CALLBACK_INFORMATION callback);

// A run that ends in the middle of a reflection dump (a fault in the
// operator's routine) terminates every clone still alive. Any thread.
void TerminateLiveClones();

// The callback of a snapshot dump: answers the library's snapshot question
// and hands everything else to the wrapped callback information.
BOOL CALLBACK SnapshotCallback(PVOID innerInformation, PMINIDUMP_CALLBACK_INPUT input,
                               PMINIDUMP_CALLBACK_OUTPUT output);
// The callback of the small dump of the live target: every thread, no module.
BOOL CALLBACK ReflectionMiniCallback(PVOID parameter, PMINIDUMP_CALLBACK_INPUT input,
                                     PMINIDUMP_CALLBACK_OUTPUT output);
