// The packaged-application half of the launch (-x): a target that could not
// be created as a process is registered with the platform as a package
// whose debugger is a new instance of this program in package-debug mode
// (-y), and, when it names an application of a package, activated; and
// the pieces of that: the registration and its removal, the activation, and
// the debugger command line registered.
#pragma once

#include <windows.h>

#include <string>

struct MonitorConfiguration;

// Runs on the debugger thread after CreateProcessW failed with createError.
// Every outcome prints its block or its error (the text of createError) and
// requests a quit with reason -1.
void LaunchPackagedApplication(MonitorConfiguration& config, DWORD createError);

// Registers (and removes) the debugger command line of a package.
HRESULT EnablePackageDebugging(const wchar_t* packageFullName, const wchar_t* debuggerCommandLine);
HRESULT DisablePackageDebugging(const wchar_t* packageFullName);

// Activates a store application; its process id is stored in *processId
// (0 on failure).
HRESULT ActivateStoreApplication(const wchar_t* appUserModelId, DWORD* processId);

// The debugger command line registered for a package, without the package
// name: the quoted executable path, then the arguments up to "-x" (or "/x",
// any case), which becomes "-y", and the dump folder after it; each argument
// followed by a blank. argv[0] (the program name) is skipped. A dumpFolder
// given takes the place of the argument after "-x".
std::wstring BuildPackageDebuggerCommandLine(const wchar_t* executablePath, int argc, const wchar_t* const* argv,
                                             const wchar_t* dumpFolder = nullptr);
