// The progress line of a dump being written: on an interactive console, one
// line that shows about once a second how many megabytes of the file are
// written and, where the size can be estimated, the share done. Files and
// pipes get nothing of it.
#pragma once

#include <windows.h>

#include <string>

#include "dump/dump_context.h"
#include "platform/handles.h"

// Shows the progress of one library call from construction to destruction
// and removes the line before the destructor returns. Only one dump shows
// its progress at a time; with output to a file or pipe it does nothing.
class CDumpProgress {
public:
    // `attempt` is what the library call's callbacks count (its estimate).
    CDumpProgress(LONG dumpNumber, const DumpAttempt& attempt, HANDLE file, HANDLE process, DWORD flags);
    ~CDumpProgress();
    CDumpProgress(const CDumpProgress&) = delete;
    CDumpProgress& operator=(const CDumpProgress&) = delete;

private:
    static DWORD WINAPI ThreadProc(LPVOID parameter);
    void Run();

    LONG dumpNumber_;
    const DumpAttempt& attempt_;
    HANDLE file_;
    HANDLE process_;
    DWORD flags_;
    volatile bool stopping_ = false;
    UniqueHandle stop_;
    UniqueHandle thread_;
};

// Megabytes as the status lines count them: units of 1,024,000 bytes, a
// remainder counting as one more unit.
LONG MegabytesForStatus(ULONG64 bytes);

// The line without its time prefix: "Dump 1 writing: 12 MB written" and,
// with an estimate, " (18% of about 64 MB)"; megabytes counted as in the
// completion line, the share below 100 % until the write has ended.
std::wstring ComposeProgressText(LONG dumpNumber, ULONG64 written, ULONG64 estimate);

// Bytes of the process's committed, readable memory: what a full-memory
// dump writes of it. The walk gives up (returning 0) once *stop is true.
ULONG64 CommittedMemoryOf(HANDLE process, const volatile bool* stop = nullptr);
