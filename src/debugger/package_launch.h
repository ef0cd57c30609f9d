// The packaged-application half of the launch (-x): a target that could not
// be created as a process is registered with the platform as a package
// whose debugger is a new instance of this program in package-debug mode
// (-y), and, when it names an application of a package, activated.
#pragma once

#include <windows.h>

struct MonitorConfiguration;

// Runs on the debugger thread after CreateProcessW failed with createError.
// Every outcome prints its block or its error (the text of createError) and
// requests a quit with reason -1.
void LaunchPackagedApplication(MonitorConfiguration& config, DWORD createError);
