/*
 * Reads a process's package full name through kernel32 and resumes a suspended process through
 * ntdll. Both exports are looked up by name at each call, so a system without one gives null or no
 * resume instead of failing to load the program.
 */
#include "debugger/package.h"

#include <cstdlib>

namespace {

using GetPackageFullNameFn = LONG(WINAPI*)(HANDLE, UINT32*, PWSTR);
using NtResumeProcessFn = LONG(NTAPI*)(HANDLE);

GetPackageFullNameFn ResolveGetPackageFullName() {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    return kernel32 ? reinterpret_cast<GetPackageFullNameFn>(GetProcAddress(kernel32, "GetPackageFullName"))
                    : nullptr;
}

}  // namespace

wchar_t* GetProcessPackageFullName(HANDLE process) {
    GetPackageFullNameFn getPackageFullName = ResolveGetPackageFullName();
    if (getPackageFullName == nullptr) return nullptr;
    UINT32 length = 0;
    // Without a buffer the call only reports the length needed; a process outside any package
    // gives another error and ends here.
    if (getPackageFullName(process, &length, nullptr) != ERROR_INSUFFICIENT_BUFFER) return nullptr;
    auto* name = static_cast<wchar_t*>(calloc(static_cast<size_t>(length) + 1, sizeof(wchar_t)));
    if (name == nullptr) return nullptr;
    if (getPackageFullName(process, &length, name) != ERROR_SUCCESS) {
        free(name);
        return nullptr;
    }
    return name;
}

// The handle needs PROCESS_SUSPEND_RESUME access and stays open for the caller to close.
void ResumeTargetProcess(HANDLE process, bool forcePlain) {
    if (process == nullptr || process == INVALID_HANDLE_VALUE) return;
    // Packaged targets are resumed through the package debug settings; that
    // road comes with the packaged-application support. Until then every
    // target gets the plain process resume.
    (void)forcePlain;
    // GetModuleHandleW adds no reference, so nothing is freed.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto resume = ntdll ? reinterpret_cast<NtResumeProcessFn>(GetProcAddress(ntdll, "NtResumeProcess")) : nullptr;
    if (resume) resume(process);
}
