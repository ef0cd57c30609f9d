// The package-debug instance (-y): the platform starts it for a process of a
// package that it created suspended, while the package is registered for
// debugging with this program. Whatever road the instance takes, it resumes
// that process once and removes the registration once before it ends:
// otherwise the process stays frozen, and every later start of the package
// starts another instance that may end the same way.
#pragma once

#include <windows.h>

struct MonitorConfiguration;

// The start as the platform makes it.
struct PackageDebugStart {
    const wchar_t* Package = nullptr;  // the package full name (points into the argument vector)
    DWORD ProcessId = 0;               // the process the platform created suspended
};

// True when the command line ends as the platform starts a registered
// debugger: "-y <dump folder> <package full name>" from the registration,
// followed by the "-p <process id> -tid <thread id>" the platform appends
// (option names in any case, with "-" or "/"). Read from the arguments
// alone, so that it holds also for a command line the parser refuses.
bool FindPackageDebugStart(int argc, const wchar_t* const* argv, PackageDebugStart& start);

// Takes charge of the start: ResumePackageProcess and EndPackageDebugging
// act on it from now on. Call before anything can end the instance.
void BeginPackageDebugging(const PackageDebugStart& start);

// Resumes the process the platform created, with the plain process resume;
// only the first call of the run resumes. Nothing without a start.
void ResumePackageProcess();

// The end of the instance, on every road: the process is resumed if it was
// not yet, and the registration removed (the first call only; callable from
// any thread). A removal prints the "--- Store Package ---" block. Nothing
// when a 64-bit instance took the run over (it ends the start itself).
void EndPackageDebugging(const MonitorConfiguration& config);
