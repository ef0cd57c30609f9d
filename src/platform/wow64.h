// WOW64 queries, with IsWow64Process resolved from kernel32.dll at run time
// (a system without it runs no WOW64 layer).
#pragma once

#include <windows.h>

// Whether `process` runs under WOW64. False when the entry point is missing
// or the query fails; `wow64` is then left false.
bool QueryWow64Process(HANDLE process, bool& wow64);

// Whether this process runs under WOW64: a 32-bit build on 64-bit Windows.
// Always false for a 64-bit build.
bool IsWow64Self();
