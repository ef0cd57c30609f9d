// Stand-in desktop runtime shim (MSCorEE.dll): the meta-host that
// enumerates clr.dll in the target, and the version-based fallback; both
// hand out the stand-in debugging interface (fake_cordebug.h).
#include <windows.h>

#include <cwchar>

#include "fake_cordebug.h"

namespace {

constexpr wchar_t kRuntimeVersion[] = L"v4.0.30319";
volatile LONG g_EnumerationsLeftEmpty = -1;  // -1: not yet taken from the cues

bool TargetHasClr(HANDLE process) {
    const DWORD pid = GetProcessId(process);
    return pid != 0 && !FindTargetModule(pid, L"clr.dll").empty();
}

class FakeRuntimeInfo : public ICLRRuntimeInfo {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICLRRuntimeInfo)) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG count = InterlockedDecrement(&refs_);
        if (count == 0) delete this;
        return count;
    }
    HRESULT STDMETHODCALLTYPE GetVersionString(LPWSTR buffer, DWORD* chars) override {
        const DWORD needed = static_cast<DWORD>(wcslen(kRuntimeVersion) + 1);
        if (buffer == nullptr || *chars < needed) {
            *chars = needed;
            return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        }
        wcscpy(buffer, kRuntimeVersion);
        *chars = needed;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRuntimeDirectory(LPWSTR, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsLoaded(HANDLE, BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LoadErrorString(UINT, LPWSTR, DWORD*, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LoadLibrary(LPCWSTR, HMODULE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProcAddress(LPCSTR, LPVOID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInterface(REFCLSID clsid, REFIID iid, LPVOID* object) override {
        FakeLog("GetInterface");
        if (!IsEqualGUID(clsid, CLSID_CLRDebuggingLegacy) || !IsEqualIID(iid, IID_ICorDebug)) return E_NOINTERFACE;
        if (Cues().NoInterface) return E_NOINTERFACE;
        *object = NewFakeCorDebug();
        return S_OK;
    }

private:
    virtual ~FakeRuntimeInfo() = default;
    volatile LONG refs_ = 1;
};

class FakeRuntimeEnum : public IEnumUnknown {
public:
    explicit FakeRuntimeEnum(bool hasRuntime) : hasRuntime_(hasRuntime) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IEnumUnknown)) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG count = InterlockedDecrement(&refs_);
        if (count == 0) delete this;
        return count;
    }
    HRESULT STDMETHODCALLTYPE Next(ULONG count, IUnknown** items, ULONG* fetched) override {
        if (fetched) *fetched = 0;
        if (count == 0 || !hasRuntime_ || given_) return S_FALSE;
        given_ = true;
        items[0] = new FakeRuntimeInfo();
        if (fetched) *fetched = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Clone(IEnumUnknown**) override { return E_NOTIMPL; }

private:
    virtual ~FakeRuntimeEnum() = default;
    volatile LONG refs_ = 1;
    bool hasRuntime_;
    bool given_ = false;
};

class FakeMetaHost : public ICLRMetaHost {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICLRMetaHost)) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG count = InterlockedDecrement(&refs_);
        if (count == 0) delete this;
        return count;
    }
    HRESULT STDMETHODCALLTYPE GetRuntime(LPCWSTR, REFIID, LPVOID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetVersionFromFile(LPCWSTR, LPWSTR, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumerateInstalledRuntimes(IEnumUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumerateLoadedRuntimes(HANDLE process, IEnumUnknown** runtimes) override {
        InterlockedCompareExchange(&g_EnumerationsLeftEmpty, Cues().EnumLate, -1);
        // A runtime that has only just loaded is not enumerable at once.
        const bool early = InterlockedDecrement(&g_EnumerationsLeftEmpty) >= 0;
        const bool hasRuntime = !early && TargetHasClr(process);
        FakeLog("EnumerateLoadedRuntimes -> %s", hasRuntime ? "clr" : "none yet");
        *runtimes = new FakeRuntimeEnum(hasRuntime);
        return S_OK;
    }

private:
    virtual ~FakeMetaHost() = default;
    volatile LONG refs_ = 1;
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CLRCreateInstance(REFCLSID clsid, REFIID iid,
                                                                           LPVOID* object) {
    FakeLog("CLRCreateInstance");
    if (Cues().NoMetaHost) return E_NOTIMPL;
    if (!IsEqualGUID(clsid, CLSID_CLRMetaHost) || !IsEqualIID(iid, IID_ICLRMetaHost)) return CLASS_E_CLASSNOTAVAILABLE;
    *object = new FakeMetaHost();
    return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE GetVersionFromProcess(HANDLE process, LPWSTR version,
                                                                               DWORD chars, DWORD* length) {
    FakeLog("GetVersionFromProcess");
    if (!TargetHasClr(process)) return E_FAIL;
    const DWORD needed = static_cast<DWORD>(wcslen(kRuntimeVersion) + 1);
    if (length) *length = needed;
    if (version == nullptr || chars < needed) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    wcscpy(version, kRuntimeVersion);
    return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateDebuggingInterfaceFromVersion(int debuggerVersion,
                                                                                             LPCWSTR version,
                                                                                             IUnknown** cordebug) {
    FakeLog("CreateDebuggingInterfaceFromVersion %d %ls", debuggerVersion, version ? version : L"(null)");
    if (Cues().NoInterface || debuggerVersion != CorDebugVersion_2_0) return E_NOINTERFACE;
    *cordebug = NewFakeCorDebug();
    return S_OK;
}
