// The channel between the stand-in runtime loaded by a test target
// (coreclr.dll / clr.dll) and the stand-in debugging interface in the
// debugger's process: a named section holding one managed event at a time,
// a request event set by the target and a done event set by the debugger
// side once every callback of the event was continued. The target's thread
// waits for "done", so it is held while the callbacks run, as a real runtime
// holds its managed threads.
//
// A stop request of the debugger (ICorDebugController::Stop of a running
// process) is answered by the runtime's helper thread in the target: the
// debugger sets the stop event, the helper thread brings the managed threads
// to a halt (it takes kFakeStopSynchronizeMs) and sets the stopped event. So
// a target held by the platform - a native debug event pending, every thread
// frozen until it is continued - cannot answer, as a real runtime cannot.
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

constexpr DWORD kFakeStopSynchronizeMs = 150;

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

// The names of the channel's objects: "" (the section), "-request", "-done",
// "-stop", "-stopped".
