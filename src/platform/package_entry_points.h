// The process-wide package queries of kernel32.dll and the process resume of
// ntdll.dll, looked up at run time (any may be missing), as one table.
#pragma once

#include <windows.h>

namespace corvane_platform {

using GetPackageFullNameFn = LONG(WINAPI*)(HANDLE process, UINT32* length, PWSTR fullName);
using GetPackagesByPackageFamilyFn = LONG(WINAPI*)(PCWSTR familyName, UINT32* count, PWSTR* fullNames,
                                                   UINT32* bufferLength, WCHAR* buffer);
using NtResumeProcessFn = LONG(NTAPI*)(HANDLE process);

struct PackageEntryPoints {
    GetPackageFullNameFn GetPackageFullName;
    GetPackagesByPackageFamilyFn GetPackagesByPackageFamily;
    NtResumeProcessFn NtResumeProcess;
};

}  // namespace corvane_platform
