// Finding and loading the debug-help library, its API version, the dump-type
// flags of every kind, the per-kind callback routines, the cloning entry
// points and the dump-slot semaphore.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include "dump/dump_size.h"
#include "platform/clone_entry_points.h"

class CCorvaneWriteDump;

using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE type,
                                          PMINIDUMP_EXCEPTION_INFORMATION exception,
                                          PMINIDUMP_USER_STREAM_INFORMATION streams,
                                          PMINIDUMP_CALLBACK_INFORMATION callback);

// Per-kind routine: the platform callback shape plus the routine table.
using DumpCallbackRoutine = BOOL(CALLBACK*)(PVOID parameter, PMINIDUMP_CALLBACK_INPUT input,
                                            PMINIDUMP_CALLBACK_OUTPUT output, PVOID routineTable);

// The engine's run-time entry points: filled once by LoadDebugHelp, read-only
// afterwards. The cloning entries follow the routine table directly, as the
// routine table handed to operator routines promises.
struct DebugHelpEngine {
    HMODULE Module = nullptr;
    MiniDumpWriteDumpFn MiniDumpWriteDump = nullptr;
    DWORD DumpTypeFlags[kDumpSizeCount] = {};
    struct {
        DumpCallbackRoutine DumpCallbackRoutines[kDumpSizeCount] = {};
        PssCaptureSnapshotFn PssCaptureSnapshot = nullptr;
        PssFreeSnapshotFn PssFreeSnapshot = nullptr;
        RtlCreateProcessReflectionFn RtlCreateProcessReflection = nullptr;
    } Routines;
    HANDLE DumpSlots = nullptr;
};

extern DebugHelpEngine g_DebugHelp;

struct DebugHelpApiVersion {
    USHORT MajorVersion;
    USHORT MinorVersion;
    USHORT Revision;
    USHORT Reserved;
};

// 0, or -1 (no library), -2 (no MiniDumpWriteDump), -3 (no flags).
int LoadDebugHelp(DWORD concurrencyLimit);
HMODULE FindDebugHelp();
bool GetDebugHelpVersion(HMODULE module, DebugHelpApiVersion& version);
DWORD ComputeDumpTypeFlags(HMODULE module, bool withData, bool fullMemory, bool compressed);
// Pure form of the flag computation for a known version (0 below 5.1).
DWORD DumpTypeFlagsForVersion(const DebugHelpApiVersion& version, bool withData, bool fullMemory, bool compressed);

int RegisterDumpCallback(int kind, DumpCallbackRoutine routine);
// 0; 0xFFFFFFFF for a bad kind or null path; the load error; 0xFFFF0BAD when
// the export "MiniDumpCallbackRoutine" is missing.
DWORD LoadDumpCallbackLibrary(int kind, const wchar_t* path);
constexpr DWORD kCallbackExportMissing = 0xFFFF0BAD;
// Exit code of a run ended by an exception in the operator's routine.
constexpr int kExitCallbackFault = -13;

BOOL CallDumpCallbackRoutine(CCorvaneWriteDump* request, PMINIDUMP_CALLBACK_INPUT input,
                             PMINIDUMP_CALLBACK_OUTPUT output);
