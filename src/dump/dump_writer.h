// Writing one dump kind of a request through MiniDumpWriteDump: the comment
// and process-tree streams, the dump callback, the invalid-argument retry,
// the FullMinus restart and the status lines.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <string>
#include <vector>

#include "dump/dump_context.h"
#include "dump/dump_progress.h"
#include "dump/dump_size.h"

class CCorvaneWriteDump;
struct MonitorConfiguration;

constexpr ULONG32 kProcessTreeStreamType = 0x504C5354;
constexpr DWORD kFullMemoryFlag = MiniDumpWithFullMemory;

// The clock that dates the library call's return for the check after the
// write (SystemClockNow). A test puts a stand-in here that also ends the
// target after the return has been dated, before the check runs.
using ReturnClockFn = ULONG64 (*)();
extern ReturnClockFn g_LibraryReturnClock;

// Writes the request's file of `kind` on the road the configuration names
// (the live target, the request's snapshot, or a reflection clone): S_OK,
// or the failure, printed.
HRESULT WriteDumpKind(CCorvaneWriteDump* request, DumpSize kind);
// The roads, each for the file of the context's kind: the live target, the
// snapshot the request holds, or a reflection clone made for the kind (see
// process_clone.h), each file written through WriteDumpWorker. `callback`
// is the writer's (WriteDumpCallback with the context).
HRESULT WriteDumpDirect(DumpContext& context, PMINIDUMP_EXCEPTION_INFORMATION exception,
                        PMINIDUMP_USER_STREAM_INFORMATION streams, PMINIDUMP_CALLBACK_INFORMATION callback);
HRESULT WriteDumpSnapshot(DumpContext& context, PMINIDUMP_EXCEPTION_INFORMATION exception,
                          PMINIDUMP_USER_STREAM_INFORMATION streams, PMINIDUMP_CALLBACK_INFORMATION callback);
HRESULT WriteDumpReflection(DumpContext& context, PMINIDUMP_EXCEPTION_INFORMATION exception,
                            PMINIDUMP_USER_STREAM_INFORMATION streams, PMINIDUMP_CALLBACK_INFORMATION callback);
// One file through the library, with its retries (without IPT after an
// invalid argument; a MiniPlus past the 4 GB limit again as FullMinus),
// its check and its status lines; every attempt counts afresh in
// context.Attempt. S_OK or the failure, printed.
HRESULT WriteDumpWorker(DumpContext& context, HANDLE file, HANDLE process, DWORD processId, DWORD flags,
                        PMINIDUMP_EXCEPTION_INFORMATION exception, PMINIDUMP_USER_STREAM_INFORMATION streams,
                        PMINIDUMP_CALLBACK_INFORMATION callback);
// A new MiniPlus routine state for the request (it owns it), its clone flag
// from CloneReflection; also handed to the routines as their parameter.
void PrepareMiniPlusState(CCorvaneWriteDump* request);
// The writer's dump callback; its parameter is the DumpContext of the file.
BOOL CALLBACK WriteDumpCallback(PVOID context, PMINIDUMP_CALLBACK_INPUT input, PMINIDUMP_CALLBACK_OUTPUT output);
// Calls the operator's routine of `kind` (false without one) with its
// parameter and the routine table; an exception in it ends the run at once
// (kExitCallbackFault), after ending every clone, resuming what the library
// holds of the target and removing the unfinished dump files.
BOOL CallDumpCallbackRoutine(DumpSize kind, PVOID routineParameter, PMINIDUMP_CALLBACK_INPUT input,
                             PMINIDUMP_CALLBACK_OUTPUT output);
// Bytes free to the caller on the volume of `path` (0 when unknown).
ULONG64 GetAvailableSpace(const wchar_t* path);
// The same, false when the free space cannot be found out.
bool QueryAvailableSpace(const wchar_t* path, ULONG64& bytes);
// The failure lines of a dump file that was not written whole: the error
// code and its text.
void PrintWriteFailure(CCorvaneWriteDump* request, HRESULT result);
// MINIDUMP_TYPE a kind is written with: the engine's flag table, except
// Custom, which is written with the -mc mask.
DWORD DumpFlagsForKind(const MonitorConfiguration& config, DumpSize kind);

// The process-tree block, empty when the process list cannot be read.
std::vector<BYTE> BuildProcessTreeStream();

// Pure helpers with exact outputs (MegabytesForStatus: dump_progress.h).
// The comment text "\n*** <command line>[\n<trigger>][\n*** via ...]".
std::wstring ComposeDumpComment(const wchar_t* commandLine, const wchar_t* triggerMessage, bool pss,
                                bool reflection);
struct ProcessTreeEntry {
    DWORD ProcessId;
    DWORD ParentProcessId;
    std::wstring ImageName;
};
std::vector<BYTE> EncodeProcessTree(const std::vector<ProcessTreeEntry>& entries);
