// Packaged applications: the package queries through the table of entry
// points, the package debug settings object (with COM of its own on the
// calling thread), and the package-aware resume.
#include "run/package.h"

#include <objbase.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/get_function.h"
#include "platform/heap_memory.h"
using namespace corvane_platform;

const PackageEntryPoints* g_PackageApiOverride = nullptr;

namespace {

constexpr int kExecutionStateQueries = 4;
constexpr DWORD kSuspendingPauseMs = 250;

PackageEntryPoints ResolvePackageEntryPoints() {
    PackageEntryPoints table = {};
    if (HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll")) {
        table.GetPackageFullName = GetFunction<GetPackageFullNameFn>(kernel32, "GetPackageFullName");
        table.GetPackagesByPackageFamily =
            GetFunction<GetPackagesByPackageFamilyFn>(kernel32, "GetPackagesByPackageFamily");
    }
    table.NtResumeProcess = GetFunction<NtResumeProcessFn>(L"ntdll.dll", "NtResumeProcess");
    return table;
}

// The package road of the resume: true only when the package was suspended
// and its resume succeeded. A package that reports running (or still
// suspending) has nothing the package can resume, while threads that a
// stuck capture suspended may still be held: the process resume follows.
bool ResumeThroughPackage(HANDLE process) {
    UniqueCMemory<wchar_t> owned(GetProcessPackageFullName(process));
    const wchar_t* package = owned.get();
    if (package == nullptr) return false;
    const HRESULT resumed = WithPackageDebugSettings([package](IPackageDebugSettings* settings) {
        PackageExecutionState state = PackageExecutionUnknown;
        HRESULT hr = E_FAIL;
        for (int query = 0; query < kExecutionStateQueries; ++query) {
            if (query > 0) Sleep(kSuspendingPauseMs);
            hr = settings->GetPackageExecutionState(package, &state);
            if (FAILED(hr) || state != PackageExecutionSuspending) break;
        }
        if (FAILED(hr)) return hr;
        if (state != PackageExecutionSuspended) return S_FALSE;
        return settings->Resume(package);
    });
    return resumed == S_OK;
}

}  // namespace

const PackageEntryPoints& PackageApi() {
    if (g_PackageApiOverride != nullptr) return *g_PackageApiOverride;
    // Initialised once, whichever thread needs the table first.
    static const PackageEntryPoints table = ResolvePackageEntryPoints();
    return table;
}

wchar_t* GetProcessPackageFullName(HANDLE process) {
    GetPackageFullNameFn getPackageFullName = PackageApi().GetPackageFullName;
    if (getPackageFullName == nullptr) return nullptr;
    UINT32 length = 0;
    if (getPackageFullName(process, &length, nullptr) != ERROR_INSUFFICIENT_BUFFER) return nullptr;
    // Handed to the caller, who frees it with free().
    UniqueCMemory<wchar_t> name(static_cast<wchar_t*>(calloc(static_cast<size_t>(length) + 1, sizeof(wchar_t))));
    if (!name) return nullptr;
    if (getPackageFullName(process, &length, name.get()) != ERROR_SUCCESS) return nullptr;
    return name.release();
}

wchar_t* GetAppPackageFullName(const wchar_t* appUserModelId) {
    GetPackagesByPackageFamilyFn getPackages = PackageApi().GetPackagesByPackageFamily;
    if (getPackages == nullptr || appUserModelId == nullptr) return nullptr;
    const wchar_t* bang = wcschr(appUserModelId, L'!');
    if (bang == nullptr) return nullptr;
    std::wstring family(appUserModelId, bang);

    UINT32 count = 0;
    UINT32 bufferLength = 0;
    if (getPackages(family.c_str(), &count, nullptr, &bufferLength, nullptr) != ERROR_INSUFFICIENT_BUFFER) {
        return nullptr;
    }
    std::vector<PWSTR> names(count > 0 ? count : 1);
    std::vector<WCHAR> buffer(bufferLength > 0 ? bufferLength : 1);
    if (getPackages(family.c_str(), &count, names.data(), &bufferLength, buffer.data()) != ERROR_SUCCESS) {
        return nullptr;
    }
    if (count != 1 || names[0] == nullptr) return nullptr;
    return _wcsdup(names[0]);
}

HRESULT CreatePackageDebugSettings(IPackageDebugSettings** settings) {
    *settings = nullptr;
    CLSID settingsClass = {};
    HRESULT hr = CLSIDFromString(kPackageDebugSettingsClassText, &settingsClass);
    if (FAILED(hr)) return hr;
    return CoCreateInstance(settingsClass, nullptr, CLSCTX_INPROC_SERVER, kIidPackageDebugSettings,
                            reinterpret_cast<void**>(settings));
}

void ResumeTargetProcess(HANDLE process, bool forcePlain) {
    if (process == nullptr || process == INVALID_HANDLE_VALUE) return;
    if (!forcePlain && ResumeThroughPackage(process)) return;
    if (NtResumeProcessFn resume = PackageApi().NtResumeProcess) resume(process);
}
