// The debugger thread: finds and opens the target (or launches it), attaches
// as its native debugger when a debug trigger needs it, tells the main thread
// that the target is ready, waits for the configuration summary, and runs the
// debug-event loop until the run ends. It detaches before it ends, so the
// target always survives the run.
#include "debugger/debugger_thread.h"

#include <windows.h>
#include <objbase.h>

#include <cwchar>
#include <initializer_list>

#include "debugger/debug_events.h"
#include "debugger/launch.h"
#include "debugger/managed_setup.h"
#include "debugger/package_debug.h"
#include "debugger/package_launch.h"
#include "debugger/relaunch.h"
#include "debugger/target_lookup.h"
#include "diag/banner.h"
#include "diag/error_text.h"
#include "diag/file_log.h"
#include "diag/output.h"
#include "platform/get_function.h"
#include "platform/handles.h"
#include "platform/scoped_set_event.h"
#include "platform/wow64.h"
#include "run/configuration.h"
#include "run/package.h"
#include "run/quit_state.h"
#include "run/target_state.h"
#include "run/thread_name.h"

namespace {

using RtlGetLastNtStatusFn = LONG(NTAPI*)();
using GetModuleFileNameExFn = DWORD(WINAPI*)(HANDLE, HMODULE, LPWSTR, DWORD);

constexpr LONG kStatusPortAlreadySet = static_cast<LONG>(0xC0000048);
constexpr DWORD kImagePathQueryChars = 260;

// The image-path query, looked up once and kept for the life of the process.
GetModuleFileNameExFn ResolveGetModuleFileNameEx() {
    static bool resolved = false;
    static GetModuleFileNameExFn function = nullptr;
    if (resolved) return function;
    resolved = true;

    for (const wchar_t* module : {L"kernel32.dll", L"kernelbase.dll"}) {
        if (function == nullptr) function = GetFunction<GetModuleFileNameExFn>(module, "K32GetModuleFileNameExW");
    }
    if (function == nullptr) {
        HMODULE psapi = GetModuleHandleW(L"psapi.dll");
        if (psapi == nullptr) psapi = LoadLibraryW(L"psapi.dll");  // kept loaded
        function = GetFunction<GetModuleFileNameExFn>(psapi, "GetModuleFileNameExW");
    }
    return function;
}

// Enables SeDebugPrivilege for this process; every failure is ignored.
void EnableDebugPrivilege() {
    HANDLE opened = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &opened)) return;
    UniqueHandle token(opened);
    TOKEN_PRIVILEGES privileges = {};
    if (LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &privileges.Privileges[0].Luid)) {
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr);
    }
}

// The target's image path, for the process's life: a thread given up at
// the end may still read it while the process ends.
wchar_t g_TargetImagePathStorage[kTargetImagePathChars];

void FillTargetImagePath() {
    wmemset(g_TargetImagePathStorage, L'\0', kTargetImagePathChars);
    g_TargetImagePath = g_TargetImagePathStorage;
    if (GetModuleFileNameExFn query = ResolveGetModuleFileNameEx()) {
        query(g_TargetProcess, nullptr, g_TargetImagePath, kImagePathQueryChars);
        g_TargetImagePath[kTargetImagePathChars - 1] = L'\0';
    }
}

// A 32-bit instance under WOW64 hands a 64-bit target (every target with
// -64) to its 64-bit image.
bool NeedsImage64(const MonitorConfiguration& config) {
    if (!IsWow64Self()) return false;
    if (!config.Wow64As32Bit) return true;
    bool targetWow64 = false;
    return QueryWow64Process(g_TargetProcess, targetWow64) && !targetWow64;
}

// The attach road: find the target, open it, attach when a debug trigger
// needs it. Every failure has printed its message and requested a quit.
// True when the run was handed to the 64-bit image instead; `relaunched`
// is then its result.
bool AttachToTarget(MonitorConfiguration& config, RtlGetLastNtStatusFn getLastNtStatus, int& relaunched) {
    // A name is found first; the name of the id is then looked up either way.
    const bool found = g_TargetName == nullptr || FindTargetByName(config);
    if (!found || !FindTargetNameById(config)) RequestQuit(-1);

    if (!QuitRequested() && g_TargetName != nullptr && _wcsicmp(g_TargetName, L"system") == 0) {
        PrintBanner(config.BannerPrintedEvent);
        pmwprintf(false, false, L"Writing a dump for the System process is not supported.\n\n");
        RequestQuit(-1);
    }

    if (QuitRequested()) return false;

    EnableDebugPrivilege();

    HANDLE process = OpenTarget(config, g_TargetPid);
    if (process == nullptr) {
        DWORD error = GetLastError();
        PrintBanner(config.BannerPrintedEvent);
        pmwprintf(false, false, L"Error opening %s (%d):\n", g_TargetName ? g_TargetName : L"", g_TargetPid);
        PrintErrorText(error);
        RequestQuit(-1);
        return false;
    }
    g_TargetProcess = process;
    FillTargetImagePath();

    if (!QuitRequested() && NeedsImage64(config)) {
        relaunched = Relaunch64(config);
        // The quit reason must be non-zero even when no dump was written.
        RequestQuit(relaunched == 0 ? -999 : relaunched);
        return true;
    }

    if (!QuitRequested() && config.DebugTarget) {
        if (DebugActiveProcess(g_TargetPid)) {
            config.NativeAttached = true;
        } else {
            DWORD error = GetLastError();
            LONG status = getLastNtStatus();
            PrintBanner(config.BannerPrintedEvent);
            pmwprintf(false, false, L"Error debugging process:\n");
            if (status == kStatusPortAlreadySet) {
                pmwprintf(false, false, L"The process is already being debugged.\n");
            } else {
                PrintErrorText(error);
            }
            RequestQuit(-1);
        }
    }
    return false;
}

// A launched target whose main thread is still suspended would stay frozen
// for ever once we let it go; release it on every road out of the set-up.
void ReleaseLaunchedTarget(MonitorConfiguration& config, bool launched) {
    DetachFromTarget(config);
    if (launched && g_TargetMainThread != INVALID_HANDLE_VALUE && g_TargetMainThread != nullptr) {
        ResumeThread(g_TargetMainThread);
    }
}

// A runtime revealed by a module load gets the managed-debugging set-up.
// A failed set-up may have let the native debugger go; its re-attach
// reports every loaded module again, and the runtime at the same base would
// start the same failing set-up over and over: it is tried once per base.
void HandOverToManagedDebugging(MonitorConfiguration& config, ClrKind kind, PVOID runtimeBase) {
    static PVOID triedBase = nullptr;
    if (runtimeBase != nullptr && runtimeBase == triedBase) return;
    triedBase = runtimeBase;
    SetupManagedDebugging(kind == ClrKind::CoreClr, config);
    // A set-up that failed may have let the native debugger go; one that
    // ran to the end of the run has let it go for good.
    if (WaitForQuit(config, 0) == WAIT_TIMEOUT) AttachNative(config);
}

void RunDebugEventLoop(MonitorConfiguration& config) {
    for (;;) {
        if (WaitForQuit(config, 0) != WAIT_TIMEOUT) {
            EndNativeDebugging(config);
            break;
        }
        if (!config.NativeAttached) break;

        DEBUG_EVENT event = {};
        if (WaitForDebugEvent(&event, 200)) {
            ClrKind kind = ClrKind::None;
            HandleAndContinue(config, event, config.NativeOnly ? nullptr : &kind);
            if (kind != ClrKind::None && !config.NativeOnly) {
                HandOverToManagedDebugging(config, kind, event.u.LoadDll.lpBaseOfDll);
            }
        } else {
            HandleDebugEvent(nullptr, nullptr, nullptr);
        }
    }
}

}  // namespace

int StartDebuggerThread(MonitorConfiguration& config) {
    UniqueHandle thread(CreateThread(nullptr, 0, DebuggerThreadProc, &config, 0, nullptr));
    if (!thread) {
        // Without the thread nothing would ever report ready.
        DWORD error = GetLastError();
        PrintBanner(config.BannerPrintedEvent);
        PrintErrorText(error, L"Error starting the debugger thread:\n");
        RequestQuit(-1);
        SetEvent(config.RunOverEvent);
        return -2;
    }
    // Handed on to the run's thread list, whose end joins it.
    if (config.ThreadCount < kMaxThreads) {
        config.Threads[config.ThreadCount++] = thread.release();
    }
    WaitForSingleObject(config.DebuggerReadyEvent, INFINITE);
    if (QuitRequested()) {
        SetEvent(config.RunOverEvent);
        return -2;
    }
    return 0;
}

DWORD WINAPI DebuggerThreadProc(LPVOID parameter) {
    auto* configPointer = static_cast<MonitorConfiguration*>(parameter);
    if (configPointer == nullptr) return static_cast<DWORD>(-1);
    MonitorConfiguration& config = *configPointer;
    // The starter waits for readiness without a time-out: it is released on
    // every road out of this thread, at the latest when the thread ends.
    ScopedSetEvent ready(config.DebuggerReadyEvent);
    LogThreadEntry(" DebuggerThreadProc: Enter");

    SetThreadName(L"Corvane Debugger");

    const auto getLastNtStatus = GetFunction<RtlGetLastNtStatusFn>(L"ntdll.dll", "RtlGetLastNtStatus");
    if (getLastNtStatus == nullptr) {
        // Released through the quit state.
        LogTrace("DebuggerThreadProc: RtlGetLastNtStatus not found");
        RequestQuit(-1);
        ready.Set();
        return static_cast<DWORD>(-1);
    }

    bool launched = false;
    if (config.LaunchTarget != nullptr && !config.PackageDebugMode) {
        launched = LaunchTargetProcess(config);
    } else {
        int relaunched = 0;
        if (AttachToTarget(config, getLastNtStatus, relaunched)) {
            ready.Set();
            LogThreadEntry(" DebuggerThreadProc: Exit");
            return static_cast<DWORD>(relaunched);
        }
    }

    // A launched target without debug triggers runs undebugged.
    if (config.NativeAttached && !config.DebugTarget) DetachFromTarget(config);
    // The platform would kill the target if this process ended while still
    // attached (a forced stop after the console handler's time limit, a
    // crash): the target must survive the run on every road.
    if (config.NativeAttached) DebugSetProcessKillOnExit(FALSE);

    ready.Set();

    if (WaitForQuitOrHandle(config, config.SummaryPrintedEvent, INFINITE) != WAIT_OBJECT_0 + 1) {
        ReleaseLaunchedTarget(config, launched);
        LogThreadEntry(" DebuggerThreadProc: Exit");
        return static_cast<DWORD>(-1);
    }

    // COM serves the managed debugging of an attached target and the
    // package operations; a thread that only opened the target ends here
    // without it (and without loading the COM libraries).
    const bool usesCom = config.NativeAttached || config.PackageDebugMode;
    HRESULT com = usesCom ? CoInitializeEx(nullptr, COINIT_MULTITHREADED) : S_FALSE;
    if (usesCom && com != S_OK) {
        pmwprintf(false, false, L"CoInitializeEx - Error %x\n", com);
        RequestQuit(-111);
        if (SUCCEEDED(com)) CoUninitialize();
        ReleaseLaunchedTarget(config, launched);
        LogThreadEntry(" DebuggerThreadProc: Exit");
        return 0;
    }

    if (launched) ResumeThread(g_TargetMainThread);
    if (config.PackageDebugMode) ResumePackageProcess();

    RunDebugEventLoop(config);
    // The loop leaves attached only through its own detach; make sure.
    DetachFromTarget(config);

    // The registration that started this instance goes with it (the entry
    // point ends it on the roads that leave earlier).
    if (config.PackageDebugMode) EndPackageDebugging(config);

    if (usesCom) CoUninitialize();
    LogThreadEntry(" DebuggerThreadProc: Exit");
    return 0;
}
