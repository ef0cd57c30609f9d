// Registering this program as the post-mortem (AeDebug) debugger, with a
// backup of the previous values, and restoring them.
#pragma once

#include <windows.h>

struct MonitorConfiguration;

// Win32 error codes, 0 on success.
DWORD InstallAeDebug(MonitorConfiguration& config);
DWORD UninstallAeDebug();
