// A stand-in .NET runtime for test targets, built as coreclr.dll and
// clr.dll so that the debugger's runtime detection fires at its load. It
// raises, breaks and logs "managed" events on cue: each event is written to
// the channel of fake_runtime_channel.h and the calling thread waits until
// the stand-in debugging interface in the debugger has delivered and
// continued its callbacks. Nothing is sent while no managed debugger listens.
//
// Its helper thread answers the debugger's stop requests (see
// fake_runtime_channel.h).
//
// A managed throw is also raised as the native exception 0xE0434F4D, which
// the native debugger sees first; this library's vectored handler then
// reports it to the managed side and continues it (first chance) or lets it
// go on to the native second chance (unhandled).
#include <windows.h>

#include <cwchar>

#include "fake_runtime_channel.h"

namespace {

constexpr DWORD kManagedCode = 0xE0434F4D;

FakeRuntimeChannel* g_Channel = nullptr;
HANDLE g_Request = nullptr;
HANDLE g_Done = nullptr;
HANDLE g_Stop = nullptr;
HANDLE g_Stopped = nullptr;

// What the vectored handler does with the next 0xE0434F4D.
struct PendingThrow {
    bool Active = false;
    bool Unhandled = false;
    const wchar_t* Type = nullptr;
    const wchar_t* Message = nullptr;
} g_Pending;

void Notify(LONG event, const wchar_t* type, const wchar_t* message) {
    if (g_Channel == nullptr || !g_Channel->Attached) return;
    g_Channel->Event = event;
    g_Channel->ThreadId = GetCurrentThreadId();
    g_Channel->HasMessage = message != nullptr;
    wcsncpy(g_Channel->Type, type ? type : L"", 255);
    g_Channel->Type[255] = L'\0';
    wcsncpy(g_Channel->Message, message ? message : L"", 511);
    g_Channel->Message[511] = L'\0';
    ResetEvent(g_Done);
    SetEvent(g_Request);
    WaitForSingleObject(g_Done, 30000);
}

LONG CALLBACK ManagedExceptionHandler(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != kManagedCode || !g_Pending.Active) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    Notify(kFakeFirstChance, g_Pending.Type, g_Pending.Message);
    if (!g_Pending.Unhandled) return EXCEPTION_CONTINUE_EXECUTION;
    Notify(kFakeUnhandled, g_Pending.Type, g_Pending.Message);
    return EXCEPTION_CONTINUE_SEARCH;
}

// The runtime's debugger helper thread: a stop request is answered once the
// managed threads are brought to a halt, which needs this process to run.
DWORD WINAPI HelperThreadProc(LPVOID) {
    for (;;) {
        WaitForSingleObject(g_Stop, INFINITE);
        Sleep(kFakeStopSynchronizeMs);
        SetEvent(g_Stopped);
    }
}

void OpenChannel() {
    wchar_t name[128];
    const DWORD pid = GetCurrentProcessId();
    FakeChannelName(name, 128, pid, L"");
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(FakeRuntimeChannel), name);
    if (section == nullptr) return;
    g_Channel = static_cast<FakeRuntimeChannel*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    FakeChannelName(name, 128, pid, L"-request");
    g_Request = CreateEventW(nullptr, FALSE, FALSE, name);
    FakeChannelName(name, 128, pid, L"-done");
    g_Done = CreateEventW(nullptr, FALSE, FALSE, name);
    AddVectoredExceptionHandler(1, ManagedExceptionHandler);
    FakeChannelName(name, 128, pid, L"-stop");
    g_Stop = CreateEventW(nullptr, FALSE, FALSE, name);
    FakeChannelName(name, 128, pid, L"-stopped");
    g_Stopped = CreateEventW(nullptr, FALSE, FALSE, name);
    if (g_Stop == nullptr || g_Stopped == nullptr) return;
    // It runs once the loader lets it, long before a debugger can ask.
    HANDLE helper = CreateThread(nullptr, 0, HelperThreadProc, nullptr, 0, nullptr);
    if (helper != nullptr) CloseHandle(helper);
}

}  // namespace

// A managed exception of `type` with `message` (null: no message). With
// `unhandled` nobody catches it; it is raised only under a debugger, which
// continues its second chance, so the program goes on.
extern "C" __declspec(dllexport) void FakeRuntimeThrow(const wchar_t* type, const wchar_t* message, int unhandled) {
    if (unhandled && !IsDebuggerPresent()) return;
    g_Pending = {true, unhandled != 0, type, message};
    RaiseException(kManagedCode, 0, 0, nullptr);
    g_Pending = {};
}

// Waits up to `ms` for a managed debugger (as a program polling
// Debugger.IsAttached would); true when one listens.
extern "C" __declspec(dllexport) int FakeRuntimeWaitForDebugger(DWORD ms) {
    const DWORD start = GetTickCount();
    while (g_Channel != nullptr && !g_Channel->Attached && GetTickCount() - start < ms) Sleep(20);
    return g_Channel != nullptr && g_Channel->Attached;
}

extern "C" __declspec(dllexport) void FakeRuntimeBreak() {
    Notify(kFakeBreak, nullptr, nullptr);
}

extern "C" __declspec(dllexport) void FakeRuntimeLog(const wchar_t* message) {
    Notify(kFakeLog, nullptr, message);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) OpenChannel();
    // At the process's end the runtime tells its debugger that it goes.
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) Notify(kFakeExit, nullptr, nullptr);
    return TRUE;
}
