// The stand-in package store shared by the package stand-ins: packages are
// keys under HKCU\Software\Corvane Tests\Packages named by their full name,
// with the values
//   Family, Application   the family name and the application id ("Family!Application")
//   Image                 command line that starts the application's process
//   ApplicationOutput     file for the application's standard output (optional)
//   DebuggerOutput        file for the registered debugger's output (optional)
//   Debugger              the registered debugger command line (EnableDebugging)
//   ProcessId             the process that belongs to the package
//   States                execution states answered in turn, e.g. "2,1,3"; the
//                         last one repeats (default 1, running)
// The value Log of the Packages key names the file every stand-in appends
// its call lines to (UTF-8).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace fake_packages {

struct Package {
    std::wstring FullName;
    std::wstring Family;
    std::wstring Application;
    std::wstring Image;
    std::wstring ApplicationOutput;
    std::wstring DebuggerOutput;
    std::wstring Debugger;
    DWORD ProcessId = 0;
};

std::vector<Package> AllPackages();
bool FindPackage(const wchar_t* fullName, Package& package);

bool SetString(const wchar_t* fullName, const wchar_t* value, const std::wstring& text);
bool DeleteValue(const wchar_t* fullName, const wchar_t* value);
bool SetProcessId(const wchar_t* fullName, DWORD processId);

// The next execution state of a package (consumes one of States).
int NextExecutionState(const wchar_t* fullName);

void Log(const std::wstring& line);

}  // namespace fake_packages
