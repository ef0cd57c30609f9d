// HandleDebugEvent: turns one native debug event into its status line and
// dump request (thread, process-exit, module, debug-string and RIP events
// here; exceptions in exceptions.cpp) and returns its continue status; and
// the native attach, detach and continue around it.
#include "debugger/debug_events.h"

#include <psapi.h>

#include <map>
#include <new>
#include <vector>

#include "debugger/exceptions.h"
#include "debugger/filters.h"
#include "debugger/target_memory.h"
#include "diag/error_text.h"
#include "diag/output.h"
#include "dump/dump_request.h"
#include "dump/dump_trigger.h"
#include "dump/target_hold.h"
#include "platform/critical_section.h"
#include "platform/handles.h"
#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/target_state.h"

namespace {

// An event loop passes each event to HandleAndContinue, which has HandleDebugEvent pick a handler
// and then resumes the target with the status that comes back. The handlers share one pattern:
// return early if no option wants the event, print a line, then create, trigger and release a dump
// request if the trigger and its filter match. NativeAttached ties the attach, continue and detach
// functions together: it is set by a successful attach and cleared by a detach or by the continued
// process-exit event. Module names are the one piece of state kept here between events, stored at
// load and taken out at unload.
constexpr size_t kModuleNameChars = 1024;  // 2048 bytes read from the target
constexpr DWORD kMaxModules = 1024;

// Base names of the modules seen loading, by base address. The unload
// event's base-name lookup may no longer find a module the loader already
// took off its list; the name remembered at its load is used then.
SRWLOCK g_ModuleNamesLock = SRWLOCK_INIT;
std::map<ULONG_PTR, std::wstring> g_ModuleNames;

// The result points into the argument, so it lives only as long as that text. "C:\a\b.dll" gives
// "b.dll", and a text without a backslash comes back whole.
const wchar_t* FileNamePart(const wchar_t* path) {
    const wchar_t* slash = wcsrchr(path, L'\\');
    return slash ? slash + 1 : path;
}

void RememberModuleName(PVOID base, const std::wstring& name) {
    const ScopedExclusiveLock lock(g_ModuleNamesLock);
    g_ModuleNames[reinterpret_cast<ULONG_PTR>(base)] = FileNamePart(name.c_str());
}

std::wstring ForgetModuleName(PVOID base) {
    std::wstring name;
    const ScopedExclusiveLock lock(g_ModuleNamesLock);
    auto found = g_ModuleNames.find(reinterpret_cast<ULONG_PTR>(base));
    if (found != g_ModuleNames.end()) {
        name = found->second;
        g_ModuleNames.erase(found);
    }
    return name;
}

// The caller owns the new request and must call Release once its trigger call has returned.
CCorvaneWriteDump* NewRequest(MonitorConfiguration& config) {
    return new CCorvaneWriteDump(config);
}

// The process-creation and module-load events hand the debugger the image's
// file; nothing here reads it, so its owner closes it at once.
void CloseEventFile(HANDLE file) {
    UniqueFileHandle owned(file);
}

void OnThreadCreate(const DEBUG_EVENT& event, MonitorConfiguration& config) {
    // Either thread trigger turns on the status lines for both creation and exit, but only an
    // event's own trigger writes a dump. With just the exit trigger set, a new thread is printed
    // and nothing more.
    if (!config.ThreadCreateTrigger && !config.ThreadExitTrigger) return;
    pmwprintf(false, true, L"Thread Create: TID: %4lu\n", event.dwThreadId);
    if (config.ThreadCreateTrigger) {
        CCorvaneWriteDump* request = NewRequest(config);
        TriggerThreadCreate(request, event.dwThreadId);
        Release(request);
    }
}

void OnThreadExit(const DEBUG_EVENT& event, MonitorConfiguration& config) {
    if (!config.ThreadCreateTrigger && !config.ThreadExitTrigger) return;
    const DWORD exitCode = event.u.ExitThread.dwExitCode;
    pmwprintf(false, true, L"Thread Exit: TID %4lu, Exit Code 0x%08x\n", event.dwThreadId, exitCode);
    if (config.ThreadExitTrigger) {
        CCorvaneWriteDump* request = NewRequest(config);
        TriggerThreadExit(request, event.dwThreadId, exitCode);
        Release(request);
    }
}

void OnProcessExit(const DEBUG_EVENT& event, MonitorConfiguration& config) {
    pmwprintf(false, true, L"Process Exit: PID %4lu, Exit Code 0x%08x\n", event.dwProcessId,
              event.u.ExitProcess.dwExitCode);
    // No dump is requested once a quit is under way, or while the target is still within its grace
    // period counted from the first debug event.
    if (config.TerminationTrigger && !QuitRequested() &&
        TerminationGraceElapsed(config.FirstEventTick, GetTickCount(), config.TerminationGracePeriod)) {
        CCorvaneWriteDump* request = NewRequest(config);
        TriggerTermination(request);
        Release(request);
    }
    // Set after the dump: a request is refused once the target has exited.
    g_TargetExited = true;
}

void OnModuleLoad(const DEBUG_EVENT& event, MonitorConfiguration& config, ClrKind* clrKind) {
    const LOAD_DLL_DEBUG_INFO& load = event.u.LoadDll;
    const bool moduleTriggers = config.ModuleLoadTrigger || config.ModuleUnloadTrigger;
    if (moduleTriggers || clrKind != nullptr) {
        const std::wstring name = ReadLoadedModuleName(g_TargetProcess, load);
        // An unreadable name leaves the None that HandleDebugEvent stored beforehand, so the
        // caller sees no runtime rather than an old answer.
        if (clrKind != nullptr && !name.empty()) *clrKind = ClrKindOfModule(name.c_str());
        if (moduleTriggers) {
            // Stored before the filter is tested, so that a module whose load did not match can
            // still be named when it unloads.
            if (!name.empty()) RememberModuleName(load.lpBaseOfDll, name);
            pmwprintf(false, true, L"DLL Load: Base Address 0x%p, \"%s\"\n", load.lpBaseOfDll, name.c_str());
            if (config.ModuleLoadTrigger && MatchesFilters(config, name.c_str())) {
                CCorvaneWriteDump* request = NewRequest(config);
                // The status line shows an unknown name as an empty string, while the request
                // receives null for it.
                TriggerModuleLoad(request, event.dwThreadId, load.lpBaseOfDll, name.empty() ? nullptr : name.c_str());
                Release(request);
            }
        }
    }
    // Stands outside the conditions because the debugger owns this handle for every load event.
    // Skipping it when no trigger is set would leak one handle per module.
    CloseEventFile(load.hFile);
}

void OnModuleUnload(const DEBUG_EVENT& event, MonitorConfiguration& config) {
    if (!config.ModuleLoadTrigger && !config.ModuleUnloadTrigger) return;
    PVOID base = event.u.UnloadDll.lpBaseOfDll;
    std::wstring name = ModuleBaseName(g_TargetProcess, base);
    // Called even when the lookup above succeeded, so that the entry goes away with the module and
    // cannot name a later one at the same base.
    const std::wstring remembered = ForgetModuleName(base);
    if (name.empty()) name = remembered;
    pmwprintf(false, true, L"DLL Unload: Base Address 0x%p, \"%s\"\n", base, name.c_str());
    if (config.ModuleUnloadTrigger && MatchesFilters(config, name.c_str())) {
        CCorvaneWriteDump* request = NewRequest(config);
        TriggerModuleUnload(request, event.dwThreadId, base, name.empty() ? nullptr : name.c_str());
        Release(request);
    }
}

void OnDebugString(const DEBUG_EVENT& event, MonitorConfiguration& config) {
    std::wstring text;
    if (!ReadDebugString(g_TargetProcess, event.u.DebugString, text)) return;
    ReportDebugString(config, text.c_str());
}

void OnRip(const DEBUG_EVENT& event) {
    const RIP_INFO& rip = event.u.RipInfo;
    // Only these two error types stop the run; a warning or an event without a type is just
    // reported.
    if (rip.dwType == SLE_ERROR || rip.dwType == SLE_MINORERROR) RequestQuit(0);
    pmwprintf(false, true, L"Debugger RIP Event\n");
    PrintErrorText(rip.dwError);
}

}  // namespace

// Compares the whole file name without regard to case, so a full path ending in "\CLR.DLL" gives
// Desktop4 while "myclr.dll" gives None.
ClrKind ClrKindOfModule(const wchar_t* name) {
    if (name == nullptr) return ClrKind::None;
    const wchar_t* file = FileNamePart(name);
    if (_wcsicmp(file, L"mscorwks.dll") == 0) return ClrKind::Desktop2;
    if (_wcsicmp(file, L"clr.dll") == 0) return ClrKind::Desktop4;
    if (_wcsicmp(file, L"coreclr.dll") == 0) return ClrKind::CoreClr;
    return ClrKind::None;
}

bool TerminationGraceElapsed(DWORD firstTick, DWORD now, DWORD gracePeriodMs) {
    if (gracePeriodMs == 0) return true;
    // Unsigned subtraction stays right when the tick count wraps. With firstTick 0xFFFFFF00 and
    // now 0x00000100 the difference is 0x200, or 512 ms, so a period of 500 has elapsed and one of
    // 600 has not.
    return static_cast<DWORD>(now - firstTick) >= gracePeriodMs;
}

std::wstring ReadLoadedModuleName(HANDLE process, const LOAD_DLL_DEBUG_INFO& load) {
    std::wstring name;
    if (load.lpImageName != nullptr) {
        ULONG64 address = 0;
        SIZE_T read = 0;
        // lpImageName is an address in the target that holds the address of the name, so two reads
        // are needed. The system may leave either one null, and the lookup by base address then
        // supplies the name.
        if (ReadProcessMemory(process, load.lpImageName, &address, sizeof(address), &read) &&
            read == sizeof(address) && address != 0) {
            std::vector<wchar_t> buffer(kModuleNameChars, L'\0');
            if (ReadTargetBounded(process, static_cast<ULONG_PTR>(address), buffer.data(),
                                  kModuleNameChars * sizeof(wchar_t)) > 0) {
                // The text comes from the target and may lack a terminator. For an ANSI name this
                // clears the last two bytes of the same buffer.
                buffer[kModuleNameChars - 1] = L'\0';
                if (load.fUnicode) {
                    name = buffer.data();
                } else {
                    const char* ansi = reinterpret_cast<const char*>(buffer.data());
                    wchar_t wide[kModuleNameChars] = {};
                    // An ANSI name that needs more than 1024 wide characters makes the conversion
                    // fail, which leaves the name empty and leads to the base-name lookup.
                    if (MultiByteToWideChar(CP_ACP, 0, ansi, -1, wide, static_cast<int>(kModuleNameChars)) > 0) {
                        name = wide;
                    }
                }
            }
        }
    }
    if (name.empty()) name = ModuleBaseName(process, load.lpBaseOfDll);
    return name;
}

std::wstring ModuleBaseName(HANDLE process, PVOID base) {
    std::vector<HMODULE> modules(kMaxModules);
    DWORD needed = 0;
    if (!K32EnumProcessModules(process, modules.data(), kMaxModules * sizeof(HMODULE), &needed)) return L"";
    const DWORD count = needed / sizeof(HMODULE);
    // The needed size covers all modules, even those that did not fit into the array. At 1024
    // modules the list is complete; at 1025 the function gives up and returns an empty name.
    if (count < 1 || count > kMaxModules) return L"";
    for (DWORD i = 0; i < count; ++i) {
        if (reinterpret_cast<PVOID>(modules[i]) != base) continue;
        wchar_t name[MAX_PATH] = {};
        if (K32GetModuleBaseNameW(process, modules[i], name, MAX_PATH) == 0) return L"";
        return name;
    }
    return L"";
}

void ReportDebugString(MonitorConfiguration& config, const wchar_t* text) {
    pmwprintf(!config.DebugStrings, true, L"Debug String: \n%s\n", text);
    if (config.DebugStrings && MatchesFilters(config, text)) {
        // Also called from the managed callbacks, which must not throw.
        CCorvaneWriteDump* request = new (std::nothrow) CCorvaneWriteDump(config);
        TriggerDebugString(request, text);
        Release(request);
    }
}

bool ReadDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info, std::wstring& text) {
    const SIZE_T length = info.nDebugStringLength;
    if (length == 0 || info.lpDebugStringData == nullptr) return false;
    SIZE_T read = 0;
    if (info.fUnicode) {
        // The extra element leaves room for the terminator even when the full length is read, as
        // the target's text need not end in one.
        std::vector<wchar_t> buffer(length + 1, L'\0');
        if (!ReadProcessMemory(process, info.lpDebugStringData, buffer.data(), length * sizeof(wchar_t), &read) ||
            read == 0) {
            return false;
        }
        // Terminates at what was really read, which is a byte count and so is divided to get the
        // index.
        buffer[read / sizeof(wchar_t)] = L'\0';
        text = buffer.data();
        return true;
    }
    std::vector<char> buffer(length + 1, '\0');
    if (!ReadProcessMemory(process, info.lpDebugStringData, buffer.data(), length, &read) || read == 0) return false;
    buffer[read] = '\0';
    // The first call only measures. Because -1 makes it count the terminator, "abc" gives 4, and
    // the second call fills a buffer of exactly that size.
    const int chars = MultiByteToWideChar(CP_ACP, 0, buffer.data(), -1, nullptr, 0);
    if (chars <= 0) return false;
    std::vector<wchar_t> wide(static_cast<size_t>(chars), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, buffer.data(), -1, wide.data(), chars) <= 0) return false;
    text = wide.data();
    return true;
}

DWORD HandleDebugEvent(DEBUG_EVENT* event, MonitorConfiguration* config, ClrKind* clrKind) {
    // Cleared before any return, so the caller never reads a kind left from an earlier event.
    if (clrKind != nullptr) *clrKind = ClrKind::None;
    if (event == nullptr || config == nullptr) {
        ResetBookkeeping(ExceptionBookkeeping());
        return DBG_CONTINUE;
    }
    // A trigger's stop starts here, whichever loop or callback delivered the event.
    NoteDebugEventArrival();
    if (config->FirstEventTick == 0) config->FirstEventTick = GetTickCount();
    // Events the exception bookkeeping answers stop here: they reach no handler, print no line and
    // request no dump.
    if (BookkeepingAnswers(ExceptionBookkeeping(), *event)) return DBG_CONTINUE;

    switch (event->dwDebugEventCode) {
        case EXCEPTION_DEBUG_EVENT:
            // Exceptions are the only events that choose their own continue status; all others end
            // in DBG_CONTINUE.
            return HandleExceptionEvent(*event, *config);
        case CREATE_THREAD_DEBUG_EVENT:
            OnThreadCreate(*event, *config);
            break;
        case CREATE_PROCESS_DEBUG_EVENT:
            CloseEventFile(event->u.CreateProcessInfo.hFile);
            break;
        case EXIT_THREAD_DEBUG_EVENT:
            OnThreadExit(*event, *config);
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            OnProcessExit(*event, *config);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            OnModuleLoad(*event, *config, clrKind);
            break;
        case UNLOAD_DLL_DEBUG_EVENT:
            OnModuleUnload(*event, *config);
            break;
        case OUTPUT_DEBUG_STRING_EVENT:
            OnDebugString(*event, *config);
            break;
        case RIP_EVENT:
            OnRip(*event);
            break;
        default:
            break;
    }
    return DBG_CONTINUE;
}

// Does nothing unless attached, so it can be called repeatedly and after the process-exit event
// has already ended the session.
void DetachFromTarget(MonitorConfiguration& config) {
    if (!config.NativeAttached) return;
    DebugActiveProcessStop(g_TargetPid);
    config.NativeAttached = false;
}

void EndNativeDebugging(MonitorConfiguration& config) {
    // The process handle can be signalled before the exit-process event has
    // been delivered; handle the events still queued so the exit is reported.
    for (int i = 0; g_TargetExited && i < 64 && config.NativeAttached; ++i) {
        DEBUG_EVENT event = {};
        if (!WaitForDebugEvent(&event, 50)) break;
        HandleAndContinue(config, event, nullptr);
    }
    DetachFromTarget(config);
}

// Windows delivers debug events only to the thread that attached, so the thread calling this must
// also run the event loop. On failure NativeAttached stays false, which is how the caller can
// tell.
void AttachNative(MonitorConfiguration& config) {
    if (config.NativeAttached) return;
    if (DebugActiveProcess(g_TargetPid)) {
        config.NativeAttached = true;
        // The target must survive this process on every road.
        DebugSetProcessKillOnExit(FALSE);
    }
}

void HandleAndContinue(MonitorConfiguration& config, DEBUG_EVENT& event, ClrKind* clrKind) {
    DWORD status = HandleDebugEvent(&event, &config, clrKind);
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    // Continuing the exit event ends the debug session, so clearing the flag keeps
    // DetachFromTarget from stopping one that is gone.
    if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) config.NativeAttached = false;
}
