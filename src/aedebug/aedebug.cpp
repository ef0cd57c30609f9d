// Registering this program as the post-mortem (AeDebug) debugger.
#include "aedebug/aedebug.h"

#include "app/configuration.h"

DWORD InstallAeDebug(MonitorConfiguration& config) { return ERROR_CALL_NOT_IMPLEMENTED; }

DWORD UninstallAeDebug() { return ERROR_CALL_NOT_IMPLEMENTED; }
