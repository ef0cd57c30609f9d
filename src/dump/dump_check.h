// The check of a dump file after the library reported it written: the
// header, the stream directory and the memory lists must lie inside the
// file as it is on disk (where the file's format is known). Only those
// headers are read, never the memory.
#pragma once

#include <windows.h>

#include <string>

struct DumpCheckResult {
    bool Whole = true;
    // What was wrong: the Win32 code for the error line and a status text
    // (ending with a line feed) that says it in words.
    DWORD Error = ERROR_SUCCESS;
    std::wstring Reason;
};

// Reads `bytes` bytes at `offset` of the file; false when they cannot all be read.
using DumpByteReader = bool (*)(void* context, ULONG64 offset, void* buffer, DWORD bytes);

// The layout check of a plain minidump on any byte source of `fileSize` bytes.
DumpCheckResult CheckDumpLayout(DumpByteReader read, void* context, ULONG64 fileSize);

// The check of a kind whose memory the library was asked to compress (-mac),
// from the plain reading of the file, its size and the room left on its
// volume after the write. Such a file's format is not known (see the
// definition): only what holds for any format fails it.
DumpCheckResult CheckCompressedDump(const DumpCheckResult& plain, ULONG64 fileSize, ULONG64 availableAfter);

// The check of an open dump file (the handle needs read access): the plain
// layout check, or with `compressed` the check of a compressed kind, which
// also needs the room left on the file's volume.
DumpCheckResult CheckDumpFile(HANDLE file, bool compressed, ULONG64 availableAfter);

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
