// Linked into the test build of the program (corvane_packaged.exe) only: it
// points the process-wide package entry points at stand-ins over the
// stand-in package store before wmain runs, so that a process of a test can
// belong to a package. The plain process resume stays the platform's, and
// is logged ("NtResumeProcess <pid>").
#include <windows.h>

#include <cwchar>
#include <string>

#include "run/package.h"
#include "fake_package_store.h"

using namespace corvane_platform;
using namespace fake_packages;

namespace {

// Stays null if the ntdll lookup fails, which LoggedNtResumeProcess checks before calling through
// it.
NtResumeProcessFn g_PlatformResume = nullptr;

// Lengths count characters including the terminator: for "Abc", a length of 3 is raised to 4 and
// the call fails, so the caller can retry with 4.
LONG Answer(const std::wstring& text, UINT32* length, PWSTR buffer) {
    UINT32 needed = static_cast<UINT32>(text.size() + 1);
    if (buffer == nullptr || *length < needed) {
        *length = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    wmemcpy(buffer, text.c_str(), needed);
    *length = needed;
    return ERROR_SUCCESS;
}

// Looks the process up by id in the store, which is read anew on each call, so a changed ProcessId
// takes effect at once.
LONG WINAPI StandInGetPackageFullName(HANDLE process, UINT32* length, PWSTR fullName) {
    if (length == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD processId = GetProcessId(process);
    for (const Package& package : AllPackages()) {
        // GetProcessId gives 0 on failure and a package without a process also holds 0, so without
        // the zero test the two would match.
        if (processId != 0 && package.ProcessId == processId) return Answer(package.FullName, length, fullName);
    }
    *length = 0;
    return 15700;  // APPMODEL_ERROR_NO_PACKAGE
}

// The first pass sizes the answer, the second fills it. Full names "A_1" and "A_22" need a count
// of 2 and 4 + 5 = 9 characters.
LONG WINAPI StandInGetPackagesByPackageFamily(PCWSTR family, UINT32* count, PWSTR* fullNames, UINT32* bufferLength,
                                              WCHAR* buffer) {
    if (family == nullptr || count == nullptr || bufferLength == nullptr) return ERROR_INVALID_PARAMETER;
    UINT32 found = 0;
    UINT32 chars = 0;
    for (const Package& package : AllPackages()) {
        if (package.Family == family) {
            ++found;
            chars += static_cast<UINT32>(package.FullName.size() + 1);
        }
    }
    // An unknown family is a success with zero counts, not an error.
    if (found == 0) {
        *count = 0;
        *bufferLength = 0;
        return ERROR_SUCCESS;
    }
    if (*count < found || *bufferLength < chars || fullNames == nullptr || buffer == nullptr) {
        *count = found;
        *bufferLength = chars;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    UINT32 index = 0;
    WCHAR* next = buffer;
    for (const Package& package : AllPackages()) {
        if (package.Family != family) continue;
        wmemcpy(next, package.FullName.c_str(), package.FullName.size() + 1);
        // Each entry points into the caller's buffer, so the names live only as long as that
        // buffer.
        fullNames[index++] = next;
        next += package.FullName.size() + 1;
    }
    *count = found;
    *bufferLength = chars;
    return ERROR_SUCCESS;
}

LONG NTAPI LoggedNtResumeProcess(HANDLE process) {
    Log(L"NtResumeProcess " + std::to_wstring(GetProcessId(process)));
    // Without the platform function the caller gets a negative status, after the call was logged.
    return g_PlatformResume ? g_PlatformResume(process) : static_cast<LONG>(0xC0000002);
}

struct InstallStandIns {
    InstallStandIns() {
        g_PlatformResume = reinterpret_cast<NtResumeProcessFn>(
            GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtResumeProcess"));
        // Static, because the override keeps a pointer to the table after this constructor
        // returns.
        static const PackageEntryPoints table = {StandInGetPackageFullName, StandInGetPackagesByPackageFamily,
                                                 LoggedNtResumeProcess};
        g_PackageApiOverride = &table;
    }
} g_InstallStandIns;

}  // namespace
