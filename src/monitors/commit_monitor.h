// The commit monitor: once a second the target's commit charge in MB, and a
// dump on the first sample at or above (-m) or below (-ml) the threshold,
// followed by a pause of -s seconds. CommitThreadProc is declared in
// monitor_threads.h; its logic is here.
#pragma once

#include <windows.h>

#include <string>

// Whole MiB of a byte count, truncated, as an unsigned 32-bit number.
DWORD CommitMegabytes(SIZE_T bytes);

// At or above the threshold (-m) or below it (-ml), unsigned.
bool CommitConditionMet(DWORD valueMb, DWORD thresholdMb, bool below);

// "Commit: % 7dMb\n".
std::wstring FormatCommitLine(DWORD valueMb);
