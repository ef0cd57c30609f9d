// The console control handler: Ctrl+C and the other console events become
// an orderly stop with a bounded time limit. The entry point installs it and
// hands it to the cancellation thread (SetCancelStop), whose cancel event
// stops the run the same way.
#pragma once

#include <windows.h>

BOOL WINAPI ConsoleCtrlHandler(DWORD ctrlType);
