// Packaged applications: the package queries of a process and of a package
// family, the package debug settings object, and the package-aware resume
// of the target.
#pragma once

#include <windows.h>
#include <objbase.h>

#include "platform/com_ref.h"
#include "platform/package_debug_settings.h"
#include "platform/package_entry_points.h"

// The entry points in use: the platform's exports, looked up once by the
// first thread that needs them; or, when set before the first use, the
// table g_PackageApiOverride points to (a test build's stand-ins).
const corvane_platform::PackageEntryPoints& PackageApi();
extern const corvane_platform::PackageEntryPoints* g_PackageApiOverride;

// The package full name of a process (heap, free with free()), or null when
// the process belongs to no package or the query is not available.
wchar_t* GetProcessPackageFullName(HANDLE process);

// The full name of the one package installed for the family named before the
// "!" of an application user model id (heap, free with free()); null when
// there is no "!", no such package, more than one, or no query.
wchar_t* GetAppPackageFullName(const wchar_t* appUserModelId);

// Creates the package debug settings object (in process). COM must be
// initialised on the calling thread.
HRESULT CreatePackageDebugSettings(corvane_platform::IPackageDebugSettings** settings);

// COM for the calling thread, multithreaded, for the life of one operation;
// uninitialised only when this scope's own initialisation did it.
class ComScope {
public:
    ComScope() : m_Result(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (m_Result == S_OK) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    bool Ready() const { return SUCCEEDED(m_Result); }

private:
    HRESULT m_Result;
};

// Runs `call` with a package debug settings object, in a COM scope of its
// own; the HRESULT of the scope, the creation or the call.
template <class Call>
HRESULT WithPackageDebugSettings(Call call) {
    ComScope com;
    if (!com.Ready()) return E_FAIL;
    ComRef<corvane_platform::IPackageDebugSettings> settings;
    HRESULT hr = CreatePackageDebugSettings(settings.put());
    if (FAILED(hr)) return hr;
    return call(settings.get());
}

// Resumes a suspended target: through its package when it belongs to one
// whose state is suspended (unless forcePlain); else - no package, a package
// that runs, or any failure - with the plain process resume.
void ResumeTargetProcess(HANDLE process, bool forcePlain);
