// Registering this program as the post-mortem (AeDebug) debugger, with a
// backup of the previous values, and restoring them.
#pragma once

#include <windows.h>

struct MonitorConfiguration;

// Win32 error codes, 0 on success. They work on HKEY_LOCAL_MACHINE.
DWORD InstallAeDebug(MonitorConfiguration& config);
DWORD UninstallAeDebug();

// The same, on the AeDebug key below `root` instead of HKEY_LOCAL_MACHINE
// (tests point it at a scratch key).
DWORD InstallAeDebugAt(HKEY root, MonitorConfiguration& config);
DWORD UninstallAeDebugAt(HKEY root);
