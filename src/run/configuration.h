// The one configuration record of a run: every option after parsing, the
// derived modes, the shared events and locks, the thread list and the dump
// counters. One instance exists per process (g_Config), initialised before
// wmain runs; thread procedures receive it as their start argument. The
// record owns its events and the storage of the dump folder and name: it is
// never copied, and a move takes the owners along.
#pragma once

#include <windows.h>
#include <pdh.h>

#include <list>
#include <memory>
#include <string>

#include "platform/handles.h"

constexpr ULONG64 kJitAddressUnset = 0xBADBAD;
constexpr DWORD kUnset32 = 0xFFFFFFFF;
constexpr LONGLONG kUnset64 = -1;

constexpr size_t kDumpFolderChars = 1040;
constexpr size_t kDumpNameChars = 260;
constexpr size_t kPerfPartChars = 260;
constexpr size_t kLaunchCommandLineChars = 2048;
constexpr int kMaxThreads = 6;

constexpr int kRecordEvents = 4;

struct MonitorConfiguration {
    // The run's manual-reset events, which InitializeConfiguration creates
    // into RecordEvents (their owners, closed with the record or at the end
    // of the process); these are the handles the code sets and waits on.
    HANDLE RunOverEvent = nullptr;
    HANDLE BannerPrintedEvent = nullptr;
    HANDLE SummaryPrintedEvent = nullptr;
    HANDLE DebuggerReadyEvent = nullptr;
    UniqueHandle RecordEvents[kRecordEvents];

    // Null until given or defaulted; then the blocks of DumpFolderStorage
    // and DumpNameStorage (a test may point them at buffers of its own).
    wchar_t* DumpFolder = nullptr;  // kDumpFolderChars
    wchar_t* DumpName = nullptr;    // kDumpNameChars
    std::unique_ptr<wchar_t[]> DumpFolderStorage;
    std::unique_ptr<wchar_t[]> DumpNameStorage;

    volatile LONG DumpCount = 0;
    volatile LONG DumpsWritten = 0;
    // The two locks are initialised by InitializeConfiguration and live as
    // long as the process. Plain sections, not CriticalSection owners: those
    // cannot move, and the record is moved (a test returns it by value).
    CRITICAL_SECTION DumpLock;

    // The seven dump-kind flags, in DumpSize order 1..7 (index kind - 1).
    bool DumpTriage = false;
    bool DumpMini = false;
    bool DumpMiniPlus = false;
    bool DumpCustom = false;
    bool DumpCallback = false;
    bool DumpFull = false;
    bool DumpFullCompressed = false;
    int DumpKindCount = 0;

    bool NativeAttached = false;
    bool ManagedAttached = false;

    PDH_HQUERY PerfQuery = nullptr;
    PDH_HCOUNTER PerfCounter = nullptr;

    int ThreadCount = 0;
    HANDLE Threads[kMaxThreads] = {};
    // The cancellation thread: not in the thread list, since the run does
    // not wait for it while it watches; told to stop and joined at the end
    // of the run (EndRunThreads).
    HANDLE ExternalQuitThread = nullptr;
    // The dump names of the mask ran out once (said once per run).
    bool NamesExhaustedReported = false;

    bool TriggersConfigured = false;
    bool DebugTarget = false;
    bool ActiveInstance = true;
    CRITICAL_SECTION ManagedLock;
    SYSTEM_INFO SystemInfo = {};

    bool AvoidOutage = false;
    int AvoidTimeout = 0;  // milliseconds, 0 = off
    bool IgnoreBreakpoints = true;
    DWORD CpuThreshold = kUnset32;
    bool CpuBelow = false;
    int CompressionWorkers = 0;
    std::wstring DumpComment;
    int ExceptionMode = 0;  // 0 none, 1 first chance + unhandled, 2 unhandled
    std::list<std::wstring> IncludeFilters;
    std::list<std::wstring> ExcludeFilters;
    bool NativeOnly = false;
    bool HungWindow = false;
    bool InstallAeDebug = false;
    ULONG64 JitEvent = 0;
    ULONG64 JitInfoAddress = kJitAddressUnset;
    ULONG64 JitAltProcess = 0;
    ULONG64 JitAltInfoAddress = kJitAddressUnset;
    bool KillAfterDump = false;
    bool DebugStrings = false;
    bool LogToFile = false;
    wchar_t* RunLogPath = nullptr;  // kRunLogPathChars (diag/run_log.h), owned
    DWORD CommitThreshold = kUnset32;  // MB
    bool CommitBelow = false;
    DWORD CustomDumpMask = 0;
    const wchar_t* CallbackLibrary = nullptr;  // points into argv
    bool KernelDump = false;
    int DumpLimit = -1;
    bool Overwrite = false;
    int KeepDumps = -1;  // -keep: dumps of the image kept in the folder; -1 = no bound
    LONGLONG PerfThreshold = kUnset64;
    const wchar_t* PerfCounterPath = nullptr;  // points into argv
    wchar_t PerfObject[kPerfPartChars] = {};
    wchar_t PerfCounterName[kPerfPartChars] = {};
    wchar_t PerfInstance[kPerfPartChars] = {};
    bool PerfBelow = false;
    bool ProcessTree = false;
    bool CloneReflection = false;
    bool ClonePss = false;
    int ConcurrencyLimit = 1;
    bool TimedTrigger = false;
    int ThresholdSeconds = -1;
    bool TerminationTrigger = false;
    DWORD TerminationGracePeriod = 0;  // milliseconds
    DWORD FirstEventTick = 0;
    bool UninstallAeDebug = false;
    bool CpuSingleCore = false;
    bool WaitForProcess = false;
    bool QueueToWer = false;
    const wchar_t* LaunchTarget = nullptr;  // points into argv
    wchar_t LaunchCommandLine[kLaunchCommandLineChars] = {};
    bool PackageDebugMode = false;
    int GcSuspendThreshold = -1;  // milliseconds
    bool Wow64As32Bit = true;
    bool ModuleLoadTrigger = false;
    bool ModuleUnloadTrigger = false;
    bool ThreadCreateTrigger = false;
    bool ThreadExitTrigger = false;
    // -upload: the address every whole dump is sent to, as given (its query
    // string holds the service's key: never print or log it). Empty = off.
    std::wstring UploadUrl;
};

// The process-wide record, initialised by static construction.
extern MonitorConfiguration g_Config;

// Point DumpFolder or DumpName at a new, empty block of the record's own
// storage (the block before it is freed). False when none could be had; the
// field is then null.
bool UseOwnDumpFolder(MonitorConfiguration& config);
bool UseOwnDumpName(MonitorConfiguration& config);

// Dump-kind flag for kind 1..7 (DumpSize order); nullptr for other values.
bool* DumpKindFlag(MonitorConfiguration& config, int kind);

// Completes the record before the summary is printed; returns 0.
int ApplyDefaults(MonitorConfiguration& config);

// Resets `config` to the initial state of a fresh record (the old record's
// events closed and storage freed, new events created, locks initialised).
// Used by static initialisation and by unit tests that need a clean record.
void InitializeConfiguration(MonitorConfiguration& config);
