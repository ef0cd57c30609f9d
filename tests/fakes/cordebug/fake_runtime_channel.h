// The channel between the stand-in runtime loaded by a test target
// (coreclr.dll / clr.dll) and the stand-in debugging interface in the
// debugger's process: a named section holding one managed event at a time,
// a request event set by the target and a done event set by the debugger
// side once every callback of the event was continued. The target's thread
// waits for "done", so it is held while the callbacks run, as a real runtime
// holds its managed threads.
#pragma once

#include <windows.h>

#include <cwchar>

enum FakeManagedEvent : LONG {
    kFakeFirstChance = 1,  // first-chance exception (Type, Message)
    kFakeUnhandled = 2,    // unhandled exception (Type, Message)
    kFakeBreak = 3,        // managed break request
    kFakeLog = 4,          // log message (Message)
    kFakeExit = 5,         // the process is ending
};

struct FakeRuntimeChannel {
    volatile LONG Attached;  // a managed debugger listens (set by the stand-in)
    LONG Event;              // FakeManagedEvent
    DWORD ThreadId;          // the target thread the event happened on
    LONG HasMessage;         // 0: the message field is null
    wchar_t Type[256];
    wchar_t Message[512];
};

inline void FakeChannelName(wchar_t* buffer, size_t chars, DWORD pid, const wchar_t* suffix) {
    swprintf(buffer, chars, L"CorvaneFakeRuntime-%lu%ls", pid, suffix);
}
