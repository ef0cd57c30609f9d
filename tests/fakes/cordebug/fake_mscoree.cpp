// Stand-in desktop runtime shim (MSCorEE.dll): the meta-host that
// enumerates clr.dll in the target, and the version-based fallback; both
// hand out the stand-in debugging interface (fake_cordebug.h).
#include <windows.h>

#include "fake_cordebug.h"
#include "fake_unknown.h"

namespace {

constexpr wchar_t kRuntimeVersion[] = L"v4.0.30319";
// Shared by all FakeMetaHost objects in the process, so creating another meta-host does not
// restart the countdown.
volatile LONG g_EnumerationsLeftEmpty = -1;  // -1: not yet taken from the cues

// GetProcessId returns 0 when it fails, for example on an invalid handle; that counts as a target
// without clr.dll.
bool TargetHasClr(HANDLE process) {
    const DWORD pid = GetProcessId(process);
    return pid != 0 && !FindTargetModule(pid, L"clr.dll").empty();
}

class FakeRuntimeInfo : public ICLRRuntimeInfo {
public:
    FAKE_IUNKNOWN
    void* Find(REFIID iid) {
        return IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICLRRuntimeInfo) ? this : nullptr;
    }
    HRESULT STDMETHODCALLTYPE GetVersionString(LPWSTR buffer, DWORD* chars) override {
        // chars is both input and output: its value is passed as the buffer's capacity before the
        // needed length is stored through the same pointer. The version takes 11 characters with
        // its terminator, so a capacity of 5 fails and leaves 11 in *chars. The pointer must not
        // be null.
        return FakeCopyVersion(kRuntimeVersion, buffer, *chars, chars);
    }
    FAKE_NOTIMPL(GetRuntimeDirectory, LPWSTR, DWORD*)
    FAKE_NOTIMPL(IsLoaded, HANDLE, BOOL*)
    FAKE_NOTIMPL(LoadErrorString, UINT, LPWSTR, DWORD*, LONG)
    FAKE_NOTIMPL(LoadLibrary, LPCWSTR, HMODULE*)
    FAKE_NOTIMPL(GetProcAddress, LPCSTR, LPVOID*)
    HRESULT STDMETHODCALLTYPE GetInterface(REFCLSID clsid, REFIID iid, LPVOID* object) override {
        FakeLog("GetInterface");
        // Both ids must match. On this failure and the next one, *object is left unwritten.
        if (!IsEqualGUID(clsid, CLSID_CLRDebuggingLegacy) || !IsEqualIID(iid, IID_ICorDebug)) return E_NOINTERFACE;
        if (Cues().NoInterface) return E_NOINTERFACE;
        *object = NewFakeCorDebug();
        return S_OK;
    }

private:
    virtual ~FakeRuntimeInfo() = default;
};

// A single-pass enumerator over at most one runtime. The answer is fixed at construction, so a
// runtime that loads later shows up only in a new enumerator from EnumerateLoadedRuntimes.
class FakeRuntimeEnum : public IEnumUnknown {
public:
    explicit FakeRuntimeEnum(bool hasRuntime) : hasRuntime_(hasRuntime) {}
    FAKE_IUNKNOWN
    void* Find(REFIID iid) {
        return IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IEnumUnknown) ? this : nullptr;
    }
    HRESULT STDMETHODCALLTYPE Next(ULONG count, IUnknown** items, ULONG* fetched) override {
        if (fetched) *fetched = 0;
        // given_ ends the enumeration after one item, so a loop that runs while Next returns S_OK
        // stops on its second call. Reset is not implemented and cannot clear it.
        if (count == 0 || !hasRuntime_ || given_) return S_FALSE;
        given_ = true;
        // The new object goes to the caller, and the enumerator keeps no pointer to it.
        items[0] = new FakeRuntimeInfo();
        if (fetched) *fetched = 1;
        return S_OK;
    }
    FAKE_NOTIMPL(Skip, ULONG)
    HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
    FAKE_NOTIMPL(Clone, IEnumUnknown**)

private:
    virtual ~FakeRuntimeEnum() = default;
    bool hasRuntime_;
    bool given_ = false;
};

class FakeMetaHost : public ICLRMetaHost {
public:
    FAKE_IUNKNOWN
    void* Find(REFIID iid) {
        return IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICLRMetaHost) ? this : nullptr;
    }
    FAKE_NOTIMPL(GetRuntime, LPCWSTR, REFIID, LPVOID*)
    FAKE_NOTIMPL(GetVersionFromFile, LPCWSTR, LPWSTR, DWORD*)
    FAKE_NOTIMPL(EnumerateInstalledRuntimes, IEnumUnknown**)
    HRESULT STDMETHODCALLTYPE EnumerateLoadedRuntimes(HANDLE process, IEnumUnknown** runtimes) override {
        // Loads the countdown from the cue when it holds -1. With EnumLate at 2, the first two
        // calls decrement to 1 and 0 and are early, and the third reaches -1 and looks at the
        // target. With the default of 0, the decrement gives -1 at once, so the call is not early.
        InterlockedCompareExchange(&g_EnumerationsLeftEmpty, Cues().EnumLate, -1);
        // A runtime that has only just loaded is not enumerable at once.
        const bool early = InterlockedDecrement(&g_EnumerationsLeftEmpty) >= 0;
        // An early call skips the module search. It still succeeds, with an empty enumerator, so
        // callers must judge by Next and not by this method's result.
        const bool hasRuntime = !early && TargetHasClr(process);
        FakeLog("EnumerateLoadedRuntimes -> %s", hasRuntime ? "clr" : "none yet");
        *runtimes = new FakeRuntimeEnum(hasRuntime);
        return S_OK;
    }

private:
    virtual ~FakeMetaHost() = default;
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CLRCreateInstance(REFCLSID clsid, REFIID iid,
                                                                           LPVOID* object) {
    FakeLog("CLRCreateInstance");
    // Fails before the ids are looked at, which leaves a caller only the version-based exports
    // below.
    if (Cues().NoMetaHost) return E_NOTIMPL;
    if (!IsEqualGUID(clsid, CLSID_CLRMetaHost) || !IsEqualIID(iid, IID_ICLRMetaHost)) return CLASS_E_CLASSNOTAVAILABLE;
    *object = new FakeMetaHost();
    return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE GetVersionFromProcess(HANDLE process, LPWSTR version,
                                                                               DWORD chars, DWORD* length) {
    FakeLog("GetVersionFromProcess");
    // The EnumLate countdown is not consulted here, so clr.dll is found by this route even while
    // the meta-host still enumerates nothing.
    if (!TargetHasClr(process)) return E_FAIL;
    return FakeCopyVersion(kRuntimeVersion, version, chars, length);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateDebuggingInterfaceFromVersion(int debuggerVersion,
                                                                                             LPCWSTR version,
                                                                                             IUnknown** cordebug) {
    FakeLog("CreateDebuggingInterfaceFromVersion %d %ls", debuggerVersion, version ? version : L"(null)");
    // The dbgshim.dll export of the same name has no debuggerVersion parameter, so the two
    // signatures are not interchangeable. The NoInterface cue blocks this route as well as
    // GetInterface.
    if (Cues().NoInterface || debuggerVersion != CorDebugVersion_2_0) return E_NOINTERFACE;
    *cordebug = NewFakeCorDebug();
    return S_OK;
}
