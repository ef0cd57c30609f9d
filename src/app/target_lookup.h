// Finding the target by name, id or service, waiting for it, opening it.
#pragma once

#include <windows.h>

struct MonitorConfiguration;

constexpr DWORD kTargetAccess = 0x10000058;  // GENERIC_ALL | DUP_HANDLE | VM_READ | VM_OPERATION

bool FindTargetByName(MonitorConfiguration& config);
bool FindTargetNameById(MonitorConfiguration& config);
HANDLE OpenTarget(MonitorConfiguration& config, DWORD processId);
