// Copies of the target that a dump is read from: one process snapshot per
// request, or one reflection clone per kind (the writer puts a small dump
// of the live target into the kind's .dmp, the kind's dump of the clone
// into its .DbgCfg.dmp). Here the copies are made and ended; the writer
// (dump_writer) asks for them and writes each file itself.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include "platform/handles.h"

// Flag set of the small dump of the live target in reflection mode: handle
// data, process thread data, thread information.
constexpr DWORD kReflectionSmallDumpFlags = 0x00001104;

// Takes a snapshot of the target into `snapshot` (when the platform has the
// snapshot calls), `holdTicks` what it held the target for. True when there
// is one now: the target may then go on (-k ends it only after the whole
// dump).
bool CaptureSnapshot(HANDLE& snapshot, LONGLONG& holdTicks);
// Frees the snapshot, if there is one, and sets it to null; false when
// there was none.
bool FreeSnapshot(HANDLE& snapshot);

// A reflection clone of the target: its process and thread handles (null
// when there is none); EndReflectionClone ends the process.
struct ReflectionClone {
    UniqueHandle Process;
    UniqueHandle Thread;
};
// Clones the open target: E_NOINTERFACE without the platform's entry point,
// E_HANDLE without an open target, else the HRESULT of its status (positive
// statuses are failures). Whatever it returns, the handles it got are in
// `clone`.
HRESULT CreateReflectionClone(ReflectionClone& clone);
// Terminates the clone and closes its handles.
void EndReflectionClone(ReflectionClone& clone);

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
