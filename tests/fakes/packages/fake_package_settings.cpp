// Stand-in in-process server for the platform's package debug settings
// class and the process-preparation class the dump thread calls. Both work
// on the stand-in package store (fake_package_store.h) and log every call:
//   EnableDebugging <package> | <command line>     (fails for an unknown package)
//   DisableDebugging <package>
//   GetPackageExecutionState <package> <state>
//   Resume <package>                               (resumes the package's process)
//   PrepareProcess <pid> 0x<flags>
#include <windows.h>
#include <objbase.h>

#include <string>

#include "fake_package_store.h"
#include "fake_unknown.h"
#include "platform/package_debug_settings.h"

using namespace corvane_platform;
using namespace fake_packages;

namespace {

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490);  // ERROR_NOT_FOUND
// Live objects of this DLL, class factories included. DllCanUnloadNow reads it, so whatever hands
// out an interface must be counted here.
volatile LONG g_Objects = 0;

// Base of the COM objects here: one interface, its IID and the reference count from FAKE_IUNKNOWN.
// Construction and destruction keep g_Objects in step, so a derived class needs no counting of its
// own.
template <class Interface>
class Object : public Interface {
public:
    Object(const GUID& iid) : m_Iid(iid) { InterlockedIncrement(&g_Objects); }
    // Virtual because Release deletes through a pointer to this base, while the object is a
    // Settings, Preparation or Factory.
    virtual ~Object() { InterlockedDecrement(&g_Objects); }
    FAKE_IUNKNOWN
    void* Find(REFIID iid) {
        // The cast happens before the conversion to void*, so the caller gets the address of the
        // interface part and can use its method table directly.
        return IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, m_Iid) ? static_cast<Interface*>(this) : nullptr;
    }

private:
    GUID m_Iid;
};

// Makes a possibly null argument fit for a log line, since a std::wstring can't be built from a
// null pointer.
std::wstring Text(const wchar_t* text) {
    return text ? text : L"(null)";
}

class Settings : public Object<IPackageDebugSettings> {
public:
    Settings() : Object(kIidPackageDebugSettings) {}
    // Leaves the command line in the package's Debugger value, where the activation manager's
    // process finds it at the next activation. The call is logged before the lookup, so a failing
    // one shows in the log too. The third parameter is ignored.
    HRESULT STDMETHODCALLTYPE EnableDebugging(LPCWSTR package, LPCWSTR command, LPWSTR) override {
        Log(L"EnableDebugging " + Text(package) + L" | " + Text(command));
        Package found;
        if (!FindPackage(package, found)) return kNotFound;
        return SetString(package, L"Debugger", Text(command)) ? S_OK : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE DisableDebugging(LPCWSTR package) override {
        Log(L"DisableDebugging " + Text(package));
        Package found;
        if (!FindPackage(package, found)) return kNotFound;
        // The result is dropped on purpose of the contract: a known package that has no debugger
        // registered still gets S_OK.
        DeleteValue(package, L"Debugger");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Suspend(LPCWSTR) override { return E_NOTIMPL; }
    // Resumes the process that the activation manager started suspended and recorded with
    // SetProcessId. A package never activated has process id 0, which OpenProcess refuses, so the
    // answer is E_FAIL.
    HRESULT STDMETHODCALLTYPE Resume(LPCWSTR package) override {
        Log(L"Resume " + Text(package));
        Package found;
        if (!FindPackage(package, found)) return kNotFound;
        using NtResumeProcessFn = LONG(NTAPI*)(HANDLE);
        // NtResumeProcess is looked up at run time in ntdll, which is loaded in every Windows
        // process. It resumes the process as a whole, so no thread id has to be stored.
        auto resume = reinterpret_cast<NtResumeProcessFn>(
            GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtResumeProcess"));
        HANDLE process = OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, found.ProcessId);
        if (process == nullptr || resume == nullptr) return E_FAIL;
        resume(process);
        CloseHandle(process);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TerminateAllProcesses(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetTargetSessionId(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumerateBackgroundTasks(LPCWSTR, ULONG*, const GUID**, const wchar_t***) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ActivateBackgroundTask(const GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE StartServicing(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE StopServicing(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE StartSessionRedirection(LPCWSTR, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE StopSessionRedirection(LPCWSTR) override { return E_NOTIMPL; }
    // Each successful call uses up one step of the package's scripted states, so repeated polling
    // can see the state change. The log line comes after the step because it includes the state
    // returned.
    HRESULT STDMETHODCALLTYPE GetPackageExecutionState(LPCWSTR package, PackageExecutionState* state) override {
        Package found;
        if (state == nullptr || !FindPackage(package, found)) {
            Log(L"GetPackageExecutionState " + Text(package) + L" failed");
            return kNotFound;
        }
        *state = static_cast<PackageExecutionState>(NextExecutionState(package));
        Log(L"GetPackageExecutionState " + Text(package) + L" " + std::to_wstring(static_cast<int>(*state)));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterForPackageStateChanges(LPCWSTR, IPackageExecutionStateChangeNotification*,
                                                             DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterForPackageStateChanges(DWORD) override { return E_NOTIMPL; }
};

class Preparation : public Object<IPackageProcessPreparation> {
public:
    Preparation() : Object(kIidPackageProcessPreparation) {}
    // Has no effect beyond the log line, and succeeds for any process id.
    HRESULT STDMETHODCALLTYPE PrepareProcess(DWORD processId, DWORD flags) override {
        wchar_t line[64];
        _snwprintf(line, 63, L"PrepareProcess %lu 0x%lX", static_cast<unsigned long>(processId),
                   static_cast<unsigned long>(flags));
        // _snwprintf writes no terminator when the text fills the limit. The longest line here,
        // with a ten-digit id and eight hex digits, is 36 characters and fits.
        line[63] = L'\0';
        Log(line);
        return S_OK;
    }
};

// Class factory for Made, which must be default-constructible. As an Object it counts in
// g_Objects, so a client holding just the factory keeps the DLL loaded.
template <class Made>
class Factory : public Object<IClassFactory> {
public:
    Factory() : Object(IID_IClassFactory) {}
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* made = new Made();
        HRESULT hr = made->QueryInterface(iid, out);
        // The new object starts with one reference, owned by this method. After a successful
        // QueryInterface the count goes 2 to 1 and the client owns the rest; after a failed one it
        // goes 1 to 0 and the object is deleted.
        made->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// Compares a class id with one kept as text. Text that doesn't parse matches no class.
bool IsClass(REFCLSID clsid, const wchar_t* text) {
    CLSID parsed = {};
    return SUCCEEDED(CLSIDFromString(text, &parsed)) && IsEqualGUID(clsid, parsed);
}

}  // namespace

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    IClassFactory* factory = nullptr;
    if (IsClass(clsid, kPackageDebugSettingsClassText)) {
        factory = new Factory<Settings>();
    } else if (IsClass(clsid, kPackageProcessPreparationClassText)) {
        factory = new Factory<Preparation>();
    } else {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    HRESULT hr = factory->QueryInterface(iid, out);
    // Drops the creating reference as CreateInstance does, so an unsupported iid leaves no factory
    // behind.
    factory->Release();
    return hr;
}

// S_FALSE keeps the DLL in memory while a client still holds an object or factory whose code lives
// here.
extern "C" HRESULT WINAPI DllCanUnloadNow() {
    return g_Objects == 0 ? S_OK : S_FALSE;
}
