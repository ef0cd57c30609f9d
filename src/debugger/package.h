// Packaged applications: the package queries of a process and of a package
// family, the package debug settings (register and remove the debugger of a
// package, resume it), the activation of an application, and the
// package-aware resume of the target.
#pragma once

#include <windows.h>

#include <string>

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

// Registers (and removes) the debugger command line of a package.
HRESULT EnablePackageDebugging(const wchar_t* packageFullName, const wchar_t* debuggerCommandLine);
HRESULT DisablePackageDebugging(const wchar_t* packageFullName);

// Activates a store application; its process id is stored in *processId
// (0 on failure).
HRESULT ActivateStoreApplication(const wchar_t* appUserModelId, DWORD* processId);

// Resumes a suspended target: through its package when it belongs to one
// whose state is suspended (unless forcePlain); else - no package, a package
// that runs, or any failure - with the plain process resume.
void ResumeTargetProcess(HANDLE process, bool forcePlain);

// The debugger command line registered for a package, without the package
// name: the quoted executable path, then the arguments up to "-x" (or "/x",
// any case), which becomes "-y", and the dump folder after it; each argument
// followed by a blank. argv[0] (the program name) is skipped. A dumpFolder
// given takes the place of the argument after "-x".
std::wstring BuildPackageDebuggerCommandLine(const wchar_t* executablePath, int argc, const wchar_t* const* argv,
                                             const wchar_t* dumpFolder = nullptr);
