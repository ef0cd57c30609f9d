// Finding the target by name, id or service, waiting for it, opening it.
#pragma once

#include <windows.h>
#include <winsvc.h>

struct MonitorConfiguration;

constexpr DWORD kTargetAccess = 0x10000058;  // GENERIC_ALL | DUP_HANDLE | VM_READ | VM_OPERATION

bool FindTargetByName(MonitorConfiguration& config);
bool FindTargetNameById(MonitorConfiguration& config);
HANDLE OpenTarget(MonitorConfiguration& config, DWORD processId);

// True when the image name begins with the target name, without regard to
// case (notepad and note both match notepad.exe).
bool ImageNameMatches(const wchar_t* imageName, const wchar_t* targetName);
// The process id of the first service whose service name (not its display
// name) equals `name` without regard to case; 0 when there is none.
DWORD ServiceProcessId(const ENUM_SERVICE_STATUS_PROCESSW* services, DWORD count, const wchar_t* name);
