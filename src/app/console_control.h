// The console control handler: Ctrl+C and the other console events become
// an orderly stop with a bounded time limit.
#pragma once

#include <windows.h>

BOOL WINAPI ConsoleCtrlHandler(DWORD ctrlType);
