// The check of a dump file after the library reported it written: the
// header, the stream directory and the memory lists must lie inside the
// file as it is on disk. Only those headers are read, never the memory.
#pragma once

#include <windows.h>

#include <string>

struct DumpCheckResult {
    bool Whole = true;
    // What was wrong: the Win32 code for the error line and a status text
    // (ending with a line feed) that says it in words.
    DWORD Error = ERROR_SUCCESS;
    std::wstring Reason;
    // Compressed memory only: how many bytes the ranges describe past the end
    // of the file. Compressed data needs less room, so this alone does not
    // tell a cut file from a whole one.
    ULONG64 Shortfall = 0;
};

// Reads `bytes` bytes at `offset` of the file; false when they cannot all be read.
using DumpByteReader = bool (*)(void* context, ULONG64 offset, void* buffer, DWORD bytes);

// The layout check on any byte source of `fileSize` bytes. A dump whose
// memory is stored compressed (`memoryCompressed`) holds less memory data
// than its ranges describe: only the start of that data is checked.
DumpCheckResult CheckDumpLayout(DumpByteReader read, void* context, ULONG64 fileSize, bool memoryCompressed);

// The layout check of an open dump file (the handle needs read access).
DumpCheckResult CheckDumpFile(HANDLE file, bool memoryCompressed);

// A compressed dump whose ranges describe more than the file holds, written
// to a volume that has no space left: the write ran out of room.
DumpCheckResult CheckCompressedRoom(const DumpCheckResult& layout, ULONG64 availableAfter);

// Failed when the process was running when the write began and ended
// before the library call returned at `returnedAt` (SystemClockNow): its
// memory may have gone while the library read it. An end after the return
// is no fault of the file, however soon after it came; an end that cannot
// be dated counts as one during the write.
DumpCheckResult CheckTargetLived(bool runningBefore, HANDLE process, ULONG64 returnedAt);
// The system clock as process exit times are dated (100 ns since 1601).
ULONG64 SystemClockNow();
// True while the process runs; false when it has ended or cannot be waited on.
bool ProcessRunning(HANDLE process);
