// Finding and loading the debug-help library, its API version and the
// dump-type flags of every kind, the per-kind callback routines, the
// cloning entry points, the symbol entry points and the dump-slot
// semaphore, and the gate between symbol calls and dump writes.
#include "dump/debug_help.h"

#include <cwchar>

#include "platform/critical_section.h"
#include "platform/get_function.h"
#include "platform/registry_key.h"
#include "platform/seh_guard.h"
#include "run/quit_state.h"

DebugHelpEngine g_DebugHelp;

namespace {

constexpr size_t kPathChars = 260;
constexpr const char* kWriteDumpExport = "MiniDumpWriteDump";

// Loads a candidate and keeps it when it exports MiniDumpWriteDump.
HMODULE TryDebugHelp(const wchar_t* path) {
    if (path == nullptr || path[0] == L'\0') return nullptr;
    HMODULE module = LoadLibraryW(path);
    if (module == nullptr) return nullptr;
    if (GetFunction<MiniDumpWriteDumpFn>(module, kWriteDumpExport) != nullptr) return module;
    FreeLibrary(module);
    return nullptr;
}

// head + tail in a buffer of kPathChars; false when it does not fit.
bool ComposePath(wchar_t (&buffer)[kPathChars], const wchar_t* head, const wchar_t* tail) {
    size_t headLength = wcslen(head);
    size_t tailLength = wcslen(tail);
    if (headLength == 0 || headLength + tailLength + 1 > kPathChars) return false;
    wmemcpy(buffer, head, headLength);
    wmemcpy(buffer + headLength, tail, tailLength + 1);
    return true;
}

HMODULE TryBesideExecutable() {
    wchar_t exe[kPathChars] = {};
    DWORD length = GetModuleFileNameW(nullptr, exe, kPathChars);
    if (length == 0 || length >= kPathChars) return nullptr;
    wchar_t* slash = wcsrchr(exe, L'\\');
    if (slash == nullptr) return nullptr;
    *slash = L'\0';
    wchar_t path[kPathChars];
    return ComposePath(path, exe, L"\\dbghelp.dll") ? TryDebugHelp(path) : nullptr;
}

// A folder path from a string value (520 bytes), followed by the suffix.
HMODULE TryRegistryValue(HKEY key, const wchar_t* value, const wchar_t* suffix) {
    wchar_t folder[kPathChars] = {};
    DWORD type = 0;
    DWORD bytes = sizeof(folder);
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(folder), &bytes) != ERROR_SUCCESS)
        return nullptr;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return nullptr;
    // The stored string need not carry its terminator.
    folder[kPathChars - 1] = L'\0';
    if (bytes / sizeof(wchar_t) < kPathChars) folder[bytes / sizeof(wchar_t)] = L'\0';
    wchar_t path[kPathChars];
    return ComposePath(path, folder, suffix) ? TryDebugHelp(path) : nullptr;
}

HMODULE TryRegistryKey(HKEY root, const wchar_t* subKey, const wchar_t* const* values, size_t valueCount,
                       const wchar_t* suffix) {
    UniqueRegistryKey key;
    if (RegOpenKeyW(root, subKey, key.put()) != ERROR_SUCCESS) return nullptr;
    HMODULE module = nullptr;
    for (size_t i = 0; i < valueCount && module == nullptr; ++i)
        module = TryRegistryValue(key.get(), values[i], suffix);
    return module;
}

HMODULE TryExpanded(const wchar_t* pattern) {
    wchar_t path[kPathChars] = {};
    DWORD needed = ExpandEnvironmentStringsW(pattern, path, kPathChars);
    if (needed == 0 || needed > kPathChars) return nullptr;
    return TryDebugHelp(path);
}

bool AtLeast(const DebugHelpApiVersion& version, USHORT major, USHORT minor) {
    if (version.MajorVersion != major) return version.MajorVersion > major;
    return version.MinorVersion >= minor;
}

template <typename Fn>
void Resolve(HMODULE module, Fn& entry, const char* name) {
    entry = GetFunction<Fn>(module, name);
}

void ResolveSymbolInterface(HMODULE module, DebugHelpSymbols& symbols) {
    Resolve(module, symbols.SymGetOptions, "SymGetOptions");
    Resolve(module, symbols.SymSetOptions, "SymSetOptions");
    Resolve(module, symbols.SymInitializeW, "SymInitializeW");
    Resolve(module, symbols.SymCleanup, "SymCleanup");
    Resolve(module, symbols.SymRegisterCallbackW64, "SymRegisterCallbackW64");
    Resolve(module, symbols.SymLoadModuleExW, "SymLoadModuleExW");
    Resolve(module, symbols.SymGetModuleInfoW64, "SymGetModuleInfoW64");
    Resolve(module, symbols.SymFromAddrW, "SymFromAddrW");
    Resolve(module, symbols.SymGetLineFromAddrW64, "SymGetLineFromAddrW64");
}

// The gate between symbol calls and dump writes.
struct LibraryGate {
    SRWLOCK Lock = SRWLOCK_INIT;
    CONDITION_VARIABLE Changed = CONDITION_VARIABLE_INIT;
    LONG Writes = 0;         // MiniDumpWriteDump calls in progress
    LONG WritesWaiting = 0;  // writes waiting for a symbol call to end
    bool SymbolCall = false;
};

LibraryGate g_Gate;

// Waits on the gate's condition until `ready` holds or `deadline` (tick
// count) passes; the lock is held on entry and on return.
template <typename Ready>
bool WaitOnGate(Ready ready, ULONGLONG deadline, bool bounded) {
    while (!ready()) {
        DWORD wait = INFINITE;
        if (bounded) {
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) return false;
            wait = static_cast<DWORD>(deadline - now);
        }
        SleepConditionVariableSRW(&g_Gate.Changed, &g_Gate.Lock, wait, 0);
    }
    return true;
}

}  // namespace

bool SymbolInterfacePresent(const DebugHelpSymbols& symbols) {
    return symbols.SymGetOptions != nullptr && symbols.SymSetOptions != nullptr &&
           symbols.SymInitializeW != nullptr && symbols.SymCleanup != nullptr &&
           symbols.SymLoadModuleExW != nullptr && symbols.SymFromAddrW != nullptr;
}

bool BeginSymbolCall(DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    const ScopedExclusiveLock lock(g_Gate.Lock);
    const bool free = WaitOnGate([] { return g_Gate.Writes == 0 && g_Gate.WritesWaiting == 0 && !g_Gate.SymbolCall; },
                                 deadline, timeoutMs != INFINITE);
    if (free) g_Gate.SymbolCall = true;
    return free;
}

void EndSymbolCall() {
    {
        const ScopedExclusiveLock lock(g_Gate.Lock);
        g_Gate.SymbolCall = false;
    }
    WakeAllConditionVariable(&g_Gate.Changed);
}

void BeginDumpWrite() {
    const ULONGLONG deadline = GetTickCount64() + kDumpWaitForSymbolsMs;
    const ScopedExclusiveLock lock(g_Gate.Lock);
    ++g_Gate.WritesWaiting;
    // Past the bound the write goes ahead: a dump is never lost to a
    // symbol lookup.
    WaitOnGate([] { return !g_Gate.SymbolCall; }, deadline, true);
    --g_Gate.WritesWaiting;
    ++g_Gate.Writes;
}

void EndDumpWrite() {
    {
        const ScopedExclusiveLock lock(g_Gate.Lock);
        --g_Gate.Writes;
    }
    WakeAllConditionVariable(&g_Gate.Changed);
}

HMODULE FindDebugHelp() {
    if (HMODULE m = TryBesideExecutable()) return m;
    if (HMODULE m = TryDebugHelp(L"C:\\Debuggers\\dbghelp.dll")) return m;
    if (HMODULE m = TryDebugHelp(L"C:\\Debuggers_x64\\dbghelp.dll")) return m;

    static const wchar_t* const kitRoots[] = {L"WindowsDebuggersRoot10", L"WindowsDebuggersRoot81"};
    if (HMODULE m = TryRegistryKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows Kits\\Installed Roots",
                                   kitRoots, 2, L"x64\\dbghelp.dll"))
        return m;

    static const wchar_t* const installed[] = {
        L"%ProgramFiles(x86)%\\Windows Kits\\10\\Debuggers\\x64\\dbghelp.dll",
        L"%ProgramFiles(x86)%\\Windows Kits\\8.1\\Debuggers\\x64\\dbghelp.dll",
        L"%ProgramFiles(x86)%\\Windows Kits\\8.0\\Debuggers\\x64\\dbghelp.dll",
        L"%ProgramFiles%\\Debugging Tools for Windows (x64)\\dbghelp.dll",
    };
    for (const wchar_t* pattern : installed) {
        if (HMODULE m = TryExpanded(pattern)) return m;
    }

    static const wchar_t* const windbg[] = {L"Windbg"};
    if (HMODULE m = TryRegistryKey(HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\DebuggingTools", windbg, 1,
                                   L"dbghelp.dll"))
        return m;

    if (HMODULE m = TryDebugHelp(L"dbghelp.dll")) return m;
    return TryDebugHelp(L"imagehlp.dll");
}

bool GetDebugHelpVersion(HMODULE module, DebugHelpApiVersion& version) {
    version = {};
    if (module == nullptr) return false;
    using ApiVersionFn = DebugHelpApiVersion*(WINAPI*)();
    const auto apiVersion = GetFunction<ApiVersionFn>(module, "ImagehlpApiVersion");
    if (apiVersion != nullptr) {
        const DebugHelpApiVersion* reported = apiVersion();
        if (reported != nullptr && reported->MajorVersion > 4) {
            version = *reported;
            return true;
        }
    }

    // Libraries that report 4.x (older ones, and some re-implementations)
    // are versioned by the newest export they have.
    static const struct {
        const char* Export;
        USHORT Major;
        USHORT Minor;
    } kByExport[] = {
        {"SymFunctionTableAccess64AccessRoutines", 6, 12},
        {"StackWalkEx", 6, 11},
        {"EnumerateLoadedModulesEx", 6, 8},
        {"SymFindDebugInfoFile", 6, 6},
        {"SymEnumSourceLines", 6, 4},
        {"SymEnumProcesses", 6, 3},
        {"SymGetSourceFile", 6, 2},
        {"SymEnumLines", 6, 1},
        {"EnumDirTree", 6, 0},
        {"MiniDumpWriteDump", 5, 1},
    };
    for (const auto& entry : kByExport) {
        if (GetFunction<FARPROC>(module, entry.Export) != nullptr) {
            version.MajorVersion = entry.Major;
            version.MinorVersion = entry.Minor;
            return true;
        }
    }
    return false;
}

DWORD DumpTypeFlagsForVersion(const DebugHelpApiVersion& version, bool withData, bool fullMemory, bool compressed) {
    if (!AtLeast(version, 5, 1)) return 0;
    const bool filtered = !withData && !fullMemory;

    DWORD flags;
    if (filtered) {
        flags = MiniDumpWithHandleData | MiniDumpFilterMemory;
    } else if (!fullMemory) {
        flags = MiniDumpWithDataSegs | MiniDumpWithHandleData;
    } else {
        flags = MiniDumpWithDataSegs | MiniDumpWithFullMemory | MiniDumpWithHandleData;
        if (compressed) flags |= 0x04000000;  // memory written compressed
    }

    if (AtLeast(version, 6, 0)) {
        flags |= MiniDumpWithUnloadedModules | MiniDumpWithProcessThreadData;
        if (filtered) flags |= MiniDumpFilterModulePaths;
    }
    if (AtLeast(version, 6, 2)) {
        flags |= filtered ? (MiniDumpFilterTriage | MiniDumpWithoutOptionalData)
                          : (MiniDumpWithFullMemoryInfo | MiniDumpWithThreadInfo);
    }
    if (AtLeast(version, 6, 6)) flags |= MiniDumpWithFullAuxiliaryState;
    if (AtLeast(version, 6, 8)) {
        flags |= MiniDumpIgnoreInaccessibleMemory;
        if (!filtered) flags |= MiniDumpWithTokenInformation | MiniDumpWithIptTrace;
    }
    return flags;
}

DWORD ComputeDumpTypeFlags(HMODULE module, bool withData, bool fullMemory, bool compressed) {
    DebugHelpApiVersion version;
    if (!GetDebugHelpVersion(module, version)) return 0;
    return DumpTypeFlagsForVersion(version, withData, fullMemory, compressed);
}

int LoadDebugHelp(DWORD concurrencyLimit) {
    HMODULE module = FindDebugHelp();
    if (module == nullptr) return -1;
    g_DebugHelp.Module = module;

    g_DebugHelp.MiniDumpWriteDump = GetFunction<MiniDumpWriteDumpFn>(module, kWriteDumpExport);
    if (g_DebugHelp.MiniDumpWriteDump == nullptr) return -2;

    DWORD* flags = g_DebugHelp.DumpTypeFlags;
    if ((flags[DumpSizeTriage] = ComputeDumpTypeFlags(module, false, false, false)) == 0) return -3;
    if ((flags[DumpSizeMini] = ComputeDumpTypeFlags(module, true, false, false)) == 0) return -3;
    if ((flags[DumpSizeFull] = ComputeDumpTypeFlags(module, true, true, false)) == 0) return -3;
    if ((flags[DumpSizeFullCompressed] = ComputeDumpTypeFlags(module, true, true, true)) == 0) return -3;
    flags[DumpSizeMiniPlus] = flags[DumpSizeMini];
    flags[DumpSizeCallback] = flags[DumpSizeMini];
    // The Custom kind is written with the operator's -mc mask (see
    // DumpFlagsForKind); the table keeps the Mini value for it.
    flags[DumpSizeCustom] = flags[DumpSizeMini];

    // The cloning entries: looked up in the loaded system libraries, nothing
    // is loaded; a missing one stays null.
    const CloneEntryPoints clones = g_CloneEntrySource();
    g_DebugHelp.Routines.PssCaptureSnapshot = clones.PssCaptureSnapshot;
    g_DebugHelp.Routines.PssFreeSnapshot = clones.PssFreeSnapshot;
    g_DebugHelp.Routines.RtlCreateProcessReflection = clones.RtlCreateProcessReflection;

    // The symbol interface names crash sites; a library without it still
    // writes every dump.
    ResolveSymbolInterface(module, g_DebugHelp.Symbols);

    g_DebugHelp.DumpSlots = CreateSemaphoreW(nullptr, static_cast<LONG>(concurrencyLimit),
                                             static_cast<LONG>(concurrencyLimit), nullptr);
    SetEvent(g_DumpEngineReadyEvent);
    return 0;
}

int RegisterDumpCallback(int kind, DumpCallbackRoutine routine) {
    if (kind <= DumpSizeUnspecified || kind >= kDumpSizeCount) return -1;
    g_DebugHelp.Routines.DumpCallbackRoutines[kind] = routine;
    return 0;
}

DWORD LoadDumpCallbackLibrary(int kind, const wchar_t* path) {
    if (kind <= DumpSizeUnspecified || kind >= kDumpSizeCount || path == nullptr) return 0xFFFFFFFF;
    HMODULE library = LoadLibraryW(path);
    if (library == nullptr) return GetLastError();
    // The library stays loaded for the whole run, with or without the export.
    const auto routine = GetFunction<DumpCallbackRoutine>(library, "MiniDumpCallbackRoutine");
    g_DebugHelp.Routines.DumpCallbackRoutines[kind] = routine;
    if (routine == nullptr) return kCallbackExportMissing;
    // A routine that overflows its stack leaves none for the end of the run:
    // that runs on the guard's own thread. Without it (no thread to be had)
    // the end runs on the dump thread, as it can.
    PrepareExceptionGuard();
    return 0;
}
