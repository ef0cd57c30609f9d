// Writing one dump kind of a request through MiniDumpWriteDump: the comment
// and process-tree streams, the dump callback, the invalid-argument retry,
// the FullMinus restart and the status lines.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <string>
#include <vector>

#include "dump/dump_size.h"

class CCorvaneWriteDump;
struct MonitorConfiguration;

constexpr ULONG32 kProcessTreeStreamType = 0x504C5354;
constexpr DWORD kFullMemoryFlag = 0x00000002;  // MiniDumpWithFullMemory

// The clock that dates the library call's return for the check after the
// write (SystemClockNow). A test puts a stand-in here that also ends the
// target after the return has been dated, before the check runs.
using ReturnClockFn = ULONG64 (*)();
extern ReturnClockFn g_LibraryReturnClock;

DWORD WriteDumpKind(CCorvaneWriteDump* request, DumpSize kind);
HRESULT WriteDumpDirect(CCorvaneWriteDump* request, DumpSize kind, PMINIDUMP_EXCEPTION_INFORMATION exception,
                        PMINIDUMP_USER_STREAM_INFORMATION streams, PMINIDUMP_CALLBACK_INFORMATION callback);
// The copy roads: the snapshot the request holds, or a reflection clone
// made for the kind (see process_clone.h), each file written through
// WriteDumpWorker.
HRESULT WriteDumpSnapshot(CCorvaneWriteDump* request, DumpSize kind, PMINIDUMP_EXCEPTION_INFORMATION exception,
                          PMINIDUMP_USER_STREAM_INFORMATION streams, PMINIDUMP_CALLBACK_INFORMATION callback);
HRESULT WriteDumpReflection(CCorvaneWriteDump* request, DumpSize kind, PMINIDUMP_EXCEPTION_INFORMATION exception,
                            PMINIDUMP_USER_STREAM_INFORMATION streams, PMINIDUMP_CALLBACK_INFORMATION callback);
DWORD WriteDumpWorker(CCorvaneWriteDump* request, DumpSize kind, HANDLE file, HANDLE process, DWORD processId,
                      DWORD flags, PMINIDUMP_EXCEPTION_INFORMATION exception,
                      PMINIDUMP_USER_STREAM_INFORMATION streams, PMINIDUMP_CALLBACK_INFORMATION callback);
// A new MiniPlus routine state for the request (it owns it), its clone flag
// from CloneReflection; also handed to the routines as their parameter.
void PrepareMiniPlusState(CCorvaneWriteDump* request);
BOOL CALLBACK WriteDumpCallback(PVOID request, PMINIDUMP_CALLBACK_INPUT input, PMINIDUMP_CALLBACK_OUTPUT output);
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

// The process-tree block (owned by the caller, free with free()), or null.
BYTE* BuildProcessTreeStream();

// Pure helpers with exact outputs.
// Megabytes as the status lines count them: units of 1,024,000 bytes, a
// remainder counting as one more unit.
LONG MegabytesForStatus(ULONG64 bytes);
// The comment text "\n*** <command line>[\n<trigger>][\n*** via ...]".
std::wstring ComposeDumpComment(const wchar_t* commandLine, const wchar_t* triggerMessage, bool pss,
                                bool reflection);
struct ProcessTreeEntry {
    DWORD ProcessId;
    DWORD ParentProcessId;
    std::wstring ImageName;
};
std::vector<BYTE> EncodeProcessTree(const std::vector<ProcessTreeEntry>& entries);
