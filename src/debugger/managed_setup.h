// Managed debugging of a target that loaded a .NET runtime: obtains the
// platform's ICorDebug through the runtime's shim ("MSCorEE.dll" for the
// desktop runtime, "dbgshim.dll" for CoreCLR), attaches next to the native
// debugger, runs the debug-event loop until the run ends, and detaches.
#pragma once

#include <windows.h>

#include <string>

struct MonitorConfiguration;

// Called by the debugger thread after it continued the event that revealed
// the runtime. Returns when the run ends or when the set-up fails; the
// caller attaches the native debugger again if it is no longer attached.
HRESULT SetupManagedDebugging(bool isCoreClr, MonitorConfiguration& config);

// The version shown in the version line: the shared host's version when one
// was read, else the runtime's version string without its leading "v".
std::wstring VersionToShow(const std::wstring& sharedHostVersion, const std::wstring& runtimeVersion);
