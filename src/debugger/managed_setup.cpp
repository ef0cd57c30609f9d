// Managed debugging set-up: the desktop and CoreCLR shims, the managed
// attach next to the native debugger, the run loop that serves both, and the
// detach and clean-up.
#include "debugger/managed_setup.h"

#include <cwchar>

#include "debugger/debug_events.h"
#include "debugger/managed_callbacks.h"
#include "diag/error_text.h"
#include "diag/file_log.h"
#include "diag/output.h"
#include "platform/com_ref.h"
#include "platform/cordebug.h"
#include "platform/critical_section.h"
#include "platform/get_function.h"
#include "platform/registry_key.h"
#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/target_state.h"

namespace {

constexpr DWORD kVersionChars = 260;
constexpr DWORD kShimPathBytes = 1024;
constexpr int kEnumerateAttempts = 5;
constexpr wchar_t kFrameworkKey[] = L"SOFTWARE\\Microsoft\\.NETFramework";
constexpr wchar_t kSharedHostKey[] = L"SOFTWARE\\dotnet\\Setup\\InstalledVersions\\x64\\sharedhost";
constexpr wchar_t kSharedFrameworkFolder[] = L"C:\\Program Files\\dotnet\\shared\\Microsoft.NETCore.App\\";

struct DesktopShim {
    bool Loaded = false;
    HMODULE Module = nullptr;
    CLRCreateInstanceFn CreateInstance = nullptr;
    GetVersionFromProcessFn GetVersionFromProcess = nullptr;
    DesktopCreateDebuggingInterfaceFn CreateDebuggingInterface = nullptr;
};

struct CoreClrShim {
    HMODULE Module = nullptr;
    EnumerateCLRsFn EnumerateCLRs = nullptr;
    CloseCLREnumerationFn CloseCLREnumeration = nullptr;
    CreateVersionStringFromModuleFn CreateVersionStringFromModule = nullptr;
    CoreClrCreateDebuggingInterfaceFn CreateDebuggingInterface = nullptr;
    bool Complete() const {
        return EnumerateCLRs && CloseCLREnumeration && CreateVersionStringFromModule && CreateDebuggingInterface;
    }
};

// Loaded once and kept for the life of the process (only the debugger
// thread uses them).
DesktopShim g_DesktopShim;
CoreClrShim g_CoreClrShim;

const DesktopShim& LoadDesktopShim() {
    if (!g_DesktopShim.Loaded) {
        g_DesktopShim.Loaded = true;
        g_DesktopShim.Module = LoadLibraryW(L"MSCorEE.dll");
        g_DesktopShim.CreateInstance = GetFunction<CLRCreateInstanceFn>(g_DesktopShim.Module, "CLRCreateInstance");
        g_DesktopShim.GetVersionFromProcess =
            GetFunction<GetVersionFromProcessFn>(g_DesktopShim.Module, "GetVersionFromProcess");
        g_DesktopShim.CreateDebuggingInterface =
            GetFunction<DesktopCreateDebuggingInterfaceFn>(g_DesktopShim.Module, "CreateDebuggingInterfaceFromVersion");
    }
    return g_DesktopShim;
}

// A string value of HKLM `key`, read into at most `maxBytes` bytes; empty
// when the key or value is missing.
std::wstring ReadMachineString(const wchar_t* key, const wchar_t* value, DWORD maxBytes) {
    UniqueRegistryKey handle;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, handle.put()) != ERROR_SUCCESS) return std::wstring();
    std::wstring text(maxBytes / sizeof(wchar_t) + 1, L'\0');
    DWORD bytes = maxBytes;
    DWORD type = 0;
    const LSTATUS status =
        RegQueryValueExW(handle.get(), value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes);
    handle.reset();
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::wstring();
    text.resize(bytes / sizeof(wchar_t));  // terminated after the data read
    text.resize(wcslen(text.c_str()));
    return text;
}

// Finds and loads "dbgshim.dll": the DbgPackShimPath value, the shared
// framework folder of the installed shared host, then the module search
// path. `sharedHostVersion` receives the shared host's version when it was
// read here.
const CoreClrShim& LoadCoreClrShim(std::wstring& sharedHostVersion) {
    if (g_CoreClrShim.Module == nullptr) {
        HMODULE module = nullptr;
        const std::wstring packPath = ReadMachineString(kFrameworkKey, L"DbgPackShimPath", kShimPathBytes);
        if (!packPath.empty()) module = LoadLibraryW(packPath.c_str());
        if (module == nullptr) {
            const std::wstring version = ReadMachineString(kSharedHostKey, L"Version", kShimPathBytes);
            if (!version.empty()) {
                sharedHostVersion = version;
                const std::wstring path = std::wstring(kSharedFrameworkFolder) + version + L"\\dbgshim.dll";
                if (path.size() < kVersionChars) module = LoadLibraryW(path.c_str());
            }
        }
        if (module == nullptr) module = LoadLibraryW(L"dbgshim.dll");
        if (module == nullptr) return g_CoreClrShim;
        g_CoreClrShim.Module = module;
        g_CoreClrShim.EnumerateCLRs = GetFunction<EnumerateCLRsFn>(module, "EnumerateCLRs");
        g_CoreClrShim.CloseCLREnumeration = GetFunction<CloseCLREnumerationFn>(module, "CloseCLREnumeration");
        g_CoreClrShim.CreateVersionStringFromModule =
            GetFunction<CreateVersionStringFromModuleFn>(module, "CreateVersionStringFromModule");
        g_CoreClrShim.CreateDebuggingInterface =
            GetFunction<CoreClrCreateDebuggingInterfaceFn>(module, "CreateDebuggingInterfaceFromVersion");
    }
    return g_CoreClrShim;
}

// ICorDebug of the interface a shim handed out (whose reference it takes).
ICorDebug* AsCorDebug(IUnknown* unknown) {
    ComRef<IUnknown> handedOut(unknown);
    ComRef<ICorDebug> cordebug;
    if (FAILED(QueryInto(handedOut.get(), IID_ICorDebug, cordebug))) return nullptr;
    return cordebug.detach();
}

// The desktop runtime: the meta-host's first loaded runtime, else the
// shim's version-based creation.
ICorDebug* ObtainDesktopCorDebug(std::wstring& runtimeVersion) {
    const DesktopShim& shim = LoadDesktopShim();
    ICorDebug* cordebug = nullptr;
    wchar_t version[kVersionChars] = {};

    ComRef<ICLRMetaHost> metaHost;
    if (shim.CreateInstance != nullptr &&
        SUCCEEDED(shim.CreateInstance(CLSID_CLRMetaHost, IID_ICLRMetaHost, metaHost.put_void())) && metaHost) {
        for (int attempt = 0; attempt < kEnumerateAttempts; ++attempt) {
            ComRef<IEnumUnknown> runtimes;
            if (FAILED(metaHost->EnumerateLoadedRuntimes(g_TargetProcess, runtimes.put())) || !runtimes) break;
            ComRef<IUnknown> runtime;
            ULONG fetched = 0;
            const HRESULT next = runtimes->Next(1, runtime.put(), &fetched);
            if (next == S_FALSE) {
                // The runtime is not enumerable yet.
                if (attempt + 1 < kEnumerateAttempts) Sleep(200);
                continue;
            }
            if (next == S_OK && runtime) {
                ComRef<ICLRRuntimeInfo> info;
                if (SUCCEEDED(QueryInto(runtime.get(), IID_ICLRRuntimeInfo, info))) {
                    DWORD chars = kVersionChars;
                    if (SUCCEEDED(info->GetVersionString(version, &chars))) {
                        version[kVersionChars - 1] = L'\0';
                        runtimeVersion = version;
                    }
                    if (FAILED(info->GetInterface(CLSID_CLRDebuggingLegacy, IID_ICorDebug,
                                                  reinterpret_cast<void**>(&cordebug)))) {
                        cordebug = nullptr;
                    }
                }
            }
            break;  // only the first loaded runtime is used
        }
    }

    if (cordebug == nullptr && shim.GetVersionFromProcess != nullptr && shim.CreateDebuggingInterface != nullptr) {
        DWORD length = 0;
        if (SUCCEEDED(shim.GetVersionFromProcess(g_TargetProcess, version, kVersionChars, &length))) {
            version[kVersionChars - 1] = L'\0';
            IUnknown* unknown = nullptr;
            if (SUCCEEDED(shim.CreateDebuggingInterface(CorDebugVersion_2_0, version, &unknown))) {
                cordebug = AsCorDebug(unknown);
                if (cordebug != nullptr) runtimeVersion = version;
            }
        }
    }
    return cordebug;
}

// CoreCLR: the first runtime that the shim enumerates in the target.
ICorDebug* ObtainCoreClrCorDebug(std::wstring& runtimeVersion, std::wstring& sharedHostVersion) {
    const CoreClrShim& shim = LoadCoreClrShim(sharedHostVersion);
    if (!shim.Complete()) return nullptr;

    ICorDebug* cordebug = nullptr;
    HANDLE* handles = nullptr;
    LPWSTR* paths = nullptr;
    DWORD count = 0;
    if (FAILED(shim.EnumerateCLRs(g_TargetPid, &handles, &paths, &count))) return nullptr;
    if (count >= 1 && paths != nullptr && paths[0] != nullptr) {
        wchar_t version[kVersionChars] = {};
        DWORD length = 0;
        if (SUCCEEDED(shim.CreateVersionStringFromModule(g_TargetPid, paths[0], version, kVersionChars, &length))) {
            version[kVersionChars - 1] = L'\0';
            IUnknown* unknown = nullptr;
            if (SUCCEEDED(shim.CreateDebuggingInterface(version, &unknown))) {
                cordebug = AsCorDebug(unknown);
                if (cordebug != nullptr) {
                    runtimeVersion = version;
                    if (sharedHostVersion.empty()) {
                        sharedHostVersion = ReadMachineString(kSharedHostKey, L"Version", kVersionChars);
                    }
                }
            }
        }
    }
    shim.CloseCLREnumeration(handles, paths, count);
    return cordebug;
}

void PrintAttachFailure(HRESULT hr) {
    if (hr == CORDBG_E_INCOMPATIBLE_PROTOCOL) {
        pmwprintf(false, false, L"CLR Error: Incompatible Protocol\n");
    } else {
        pmwprintf(false, false, L"CLR Error\n");
    }
    PrintErrorText(static_cast<DWORD>(hr));
}

// Native and managed debugging side by side until the run ends. True when
// the managed process-exit event was seen.
bool RunManagedLoop(MonitorConfiguration& config, CCorDebugManagedCallback2& managed) {
    while (WaitForQuit(config, 0) == WAIT_TIMEOUT) {
        if (config.NativeAttached) {
            DEBUG_EVENT event = {};
            if (WaitForDebugEvent(&event, 200)) {
                HandleAndContinue(config, event, nullptr);
            } else {
                HandleDebugEvent(nullptr, nullptr, nullptr);
            }
        }
        const DWORD wait = WaitForSingleObject(managed.ProcessExitEvent(), config.NativeAttached ? 0 : 200);
        if (wait == WAIT_OBJECT_0) {
            g_TargetExited = true;
            return true;
        }
        if (wait == WAIT_FAILED) RequestQuit(-10);
    }
    return false;
}

// Stops and detaches the managed debugger while no managed callback works.
// Stop is cooperative: the target's runtime must run to answer it, while a
// native event that arrived after the run loop's last wait holds every
// thread of the target until it is continued, and nobody would continue it
// any more. The native debugger therefore goes first; its detach lets go of
// such an event.
void DetachManaged(MonitorConfiguration& config, ICorDebugProcess* process) {
    EndNativeDebugging(config);
    ComRef<ICorDebugController> controller;
    if (FAILED(QueryInto(process, IID_ICorDebugController, controller))) return;
    ScopedLock managedLock(config.ManagedLock);
    if (SUCCEEDED(controller->Stop(INFINITE))) controller->Detach();
}

}  // namespace

std::wstring VersionToShow(const std::wstring& sharedHostVersion, const std::wstring& runtimeVersion) {
    if (!sharedHostVersion.empty()) return sharedHostVersion;
    // The runtime reports its version as "v4.0.30319"; the line adds its own "v".
    if (!runtimeVersion.empty() && (runtimeVersion[0] == L'v' || runtimeVersion[0] == L'V')) {
        return runtimeVersion.substr(1);
    }
    return runtimeVersion;
}

HRESULT SetupManagedDebugging(bool isCoreClr, MonitorConfiguration& config) {
    std::wstring runtimeVersion;
    std::wstring sharedHostVersion;
    ComRef<ICorDebug> cordebug(isCoreClr ? ObtainCoreClrCorDebug(runtimeVersion, sharedHostVersion)
                                         : ObtainDesktopCorDebug(runtimeVersion));
    if (!cordebug) {
        LogTrace("SetupManagedDebugging: no debugging interface for the runtime");
        return E_NOINTERFACE;
    }

    HRESULT hr = cordebug->Initialize();
    if (FAILED(hr)) {
        LogTrace("SetupManagedDebugging: Initialize failed");
        return hr;
    }

    // The creation's references, given up when the handlers are unset.
    ComRef<CCorDebugManagedCallback2> managed(new CCorDebugManagedCallback2(config));
    ComRef<CCorDebugUnmanagedCallback> unmanaged;
    ComRef<ICorDebugProcess> process;
    bool processGone = false;

    hr = cordebug->SetManagedHandler(managed.get());
    if (SUCCEEDED(hr)) {
        unmanaged.reset(new CCorDebugUnmanagedCallback(config));
        hr = cordebug->SetUnmanagedHandler(unmanaged.get());
    }
    if (SUCCEEDED(hr)) {
        hr = cordebug->DebugActiveProcess(g_TargetPid, FALSE, process.put());
        if ((hr == CORDBG_E_DEBUGGER_ALREADY_ATTACHED || hr == E_INVALIDARG) && config.NativeAttached) {
            // The runtime refuses a managed attach next to this native
            // debugger: let the native one go and try once more.
            DetachFromTarget(config);
            hr = cordebug->DebugActiveProcess(g_TargetPid, FALSE, process.put());
        }
        if (FAILED(hr)) {
            PrintAttachFailure(hr);
        } else {
            config.ManagedAttached = true;
            unmanaged->SetProcess(process.get());
            pmwprintf(false, false, isCoreClr ? L"CoreCLR Version: v%s\n\n" : L"CLR Version: v%s\n\n",
                      VersionToShow(sharedHostVersion, runtimeVersion).c_str());
            AttachNative(config);

            processGone = RunManagedLoop(config, *managed.get());
            if (!processGone && process) DetachManaged(config, process.get());
            process.reset();
        }
    } else {
        LogTrace("SetupManagedDebugging: handler registration failed");
    }

    cordebug->SetUnmanagedHandler(nullptr);
    unmanaged.reset();
    cordebug->SetManagedHandler(nullptr);
    managed.reset();
    if (processGone) cordebug->Terminate();
    cordebug.reset();
    return hr;
}
