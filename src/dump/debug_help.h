// Finding and loading the debug-help library, its API version, the dump-type
// flags of every kind, the per-kind callback routines, the cloning entry
// points, the symbol entry points and the dump-slot semaphore, and the gate
// that keeps symbol calls apart from dump writes.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include "dump/dump_size.h"
#include "platform/clone_entry_points.h"

using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE type,
                                          PMINIDUMP_EXCEPTION_INFORMATION exception,
                                          PMINIDUMP_USER_STREAM_INFORMATION streams,
                                          PMINIDUMP_CALLBACK_INFORMATION callback);

// Per-kind routine: the platform callback shape plus the routine table.
using DumpCallbackRoutine = BOOL(CALLBACK*)(PVOID parameter, PMINIDUMP_CALLBACK_INPUT input,
                                            PMINIDUMP_CALLBACK_OUTPUT output, PVOID routineTable);

// The symbol interface, for naming the crash site. Any entry may be null (a
// library without it): the site is then named by module and offset.
using SymGetOptionsFn = DWORD(WINAPI*)();
using SymSetOptionsFn = DWORD(WINAPI*)(DWORD options);
using SymInitializeWFn = BOOL(WINAPI*)(HANDLE process, PCWSTR searchPath, BOOL invadeProcess);
using SymCleanupFn = BOOL(WINAPI*)(HANDLE process);
using SymRegisterCallbackW64Fn = BOOL(WINAPI*)(HANDLE process, PSYMBOL_REGISTERED_CALLBACK64 callback,
                                               ULONG64 context);
using SymLoadModuleExWFn = DWORD64(WINAPI*)(HANDLE process, HANDLE file, PCWSTR imageName, PCWSTR moduleName,
                                            DWORD64 base, DWORD size, PMODLOAD_DATA data, DWORD flags);
using SymGetModuleInfoW64Fn = BOOL(WINAPI*)(HANDLE process, DWORD64 address, PIMAGEHLP_MODULEW64 info);
using SymFromAddrWFn = BOOL(WINAPI*)(HANDLE process, DWORD64 address, PDWORD64 displacement, PSYMBOL_INFOW symbol);
using SymGetLineFromAddrW64Fn = BOOL(WINAPI*)(HANDLE process, DWORD64 address, PDWORD displacement,
                                              PIMAGEHLP_LINEW64 line);

struct DebugHelpSymbols {
    SymGetOptionsFn SymGetOptions = nullptr;
    SymSetOptionsFn SymSetOptions = nullptr;
    SymInitializeWFn SymInitializeW = nullptr;
    SymCleanupFn SymCleanup = nullptr;
    SymRegisterCallbackW64Fn SymRegisterCallbackW64 = nullptr;  // optional: only asks a load to stop
    SymLoadModuleExWFn SymLoadModuleExW = nullptr;
    SymGetModuleInfoW64Fn SymGetModuleInfoW64 = nullptr;        // optional: tells exports from debug symbols
    SymFromAddrWFn SymFromAddrW = nullptr;
    SymGetLineFromAddrW64Fn SymGetLineFromAddrW64 = nullptr;    // optional: no source lines without it
};

// Whether the entries a crash-site lookup cannot do without are there.
bool SymbolInterfacePresent(const DebugHelpSymbols& symbols);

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
    DebugHelpSymbols Symbols;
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

// The library's functions are not safe to call from several threads at once.
// Dump writes run side by side as they always have; a symbol call runs
// alone: it waits until no write is in progress or waiting, for at most
// `timeoutMs` (false: it was not made), and a write waits for a symbol call
// in progress, for at most kDumpWaitForSymbolsMs, so that a library stuck in
// a symbol call never keeps a dump, or the target it holds, waiting longer.
constexpr DWORD kDumpWaitForSymbolsMs = 5000;
bool BeginSymbolCall(DWORD timeoutMs);
void EndSymbolCall();
void BeginDumpWrite();
void EndDumpWrite();
// One MiniDumpWriteDump call, for its scope.
struct DumpWriteScope {
    DumpWriteScope() { BeginDumpWrite(); }
    ~DumpWriteScope() { EndDumpWrite(); }
    DumpWriteScope(const DumpWriteScope&) = delete;
    DumpWriteScope& operator=(const DumpWriteScope&) = delete;
};
