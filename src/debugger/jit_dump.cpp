// The just-in-time (AeDebug) dump: the platform starts us for a crashed
// process with its id, an event and the address of its JIT_DEBUG_INFO; the
// dump carries the crashing thread's exception record and context.
#include "debugger/jit_dump.h"

#include <cstddef>
#include <cstdio>

#include "dump/dump_request.h"
#include "run/target_state.h"

namespace {

constexpr size_t kJitMessageChars = 520;

// The record the platform leaves in the crashed process (same layout for
// 32- and 64-bit processes).
static_assert(sizeof(JIT_DEBUG_INFO) == 40, "JIT_DEBUG_INFO is 40 bytes");
static_assert(offsetof(JIT_DEBUG_INFO, dwThreadID) == 8, "JIT_DEBUG_INFO layout");
static_assert(offsetof(JIT_DEBUG_INFO, lpExceptionRecord) == 24, "JIT_DEBUG_INFO layout");
static_assert(offsetof(JIT_DEBUG_INFO, lpContextRecord) == 32, "JIT_DEBUG_INFO layout");
// The records it points to have the layout of this build's own bitness.
#if defined(_WIN64)
static_assert(sizeof(CONTEXT) == 1232, "x64 CONTEXT");
static_assert(sizeof(EXCEPTION_RECORD) == 152, "x64 EXCEPTION_RECORD");
#else
static_assert(sizeof(CONTEXT) == 716, "x86 CONTEXT");
static_assert(sizeof(EXCEPTION_RECORD) == 80, "x86 EXCEPTION_RECORD");
#endif

bool ReadWhole(HANDLE process, ULONG64 address, void* buffer, size_t size) {
    SIZE_T read = 0;
    return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(static_cast<ULONG_PTR>(address)), buffer, size,
                             &read) &&
           read == size;
}

}  // namespace

OwnedExceptionInfo* ReadJitExceptionInfo(HANDLE process, ULONG64 infoAddress) {
    OwnedExceptionInfo* info = NewExceptionInfo(0);
    JIT_DEBUG_INFO jit = {};
    if (!ReadWhole(process, infoAddress, &jit, sizeof(jit))) return info;

    info->Info.ThreadId = jit.dwThreadID;
    // A record that cannot be read whole is left zero: a partly copied
    // context or record would be worse than none.
    if (!ReadWhole(process, jit.lpContextRecord, &info->Context, sizeof(info->Context)))
        ZeroMemory(&info->Context, sizeof(info->Context));
    if (!ReadWhole(process, jit.lpExceptionRecord, &info->Record, sizeof(info->Record)))
        ZeroMemory(&info->Record, sizeof(info->Record));
    return info;
}

std::wstring ComposeJitTriggerMessage(DWORD processId, HANDLE jitEvent, bool throughTarget,
                                      ULONG64 infoAddress) {
    wchar_t buffer[kJitMessageChars] = {};
    // Handle values are 32-bit numbers on the command line and in the text.
    long eventValue = static_cast<long>(reinterpret_cast<ULONG_PTR>(jitEvent));
    if (throughTarget) {
        _snwprintf(buffer, kJitMessageChars - 1,
                   L"*** Just-In-Time debugger. PID: %ld Event Handle: %ld JIT Context: .jdinfo 0x%I64x",
                   static_cast<long>(processId), eventValue, infoAddress);
    } else {
        _snwprintf(buffer, kJitMessageChars - 1,
                   L"*** Just-In-Time debugger. PID: %ld Event Handle: %ld JIT Context: .exr -1; .ecxr",
                   static_cast<long>(processId), eventValue);
    }
    buffer[kJitMessageChars - 1] = L'\0';
    return buffer;
}

HRESULT TakeJitDump(CCorvaneWriteDump* request, DWORD processId, HANDLE jitEvent, HANDLE process,
                    ULONG64 infoAddress) {
    FreeExceptionInfo(request);
    request->ExceptionInfo = ReadJitExceptionInfo(process, infoAddress);

    // The event is only shown: the crashed process stays stopped while we
    // dump, and the platform carries on with the crash once we exit.
    std::wstring message = ComposeJitTriggerMessage(processId, jitEvent, process == g_TargetProcess, infoAddress);
    SetTriggerMessage(request, kJitMessageChars, L"%s", message.c_str());
    request->Category = L"AeDebug";
    request->Timely = false;
    request->WerReportType = 1;  // critical
    MarkStoppedByTrigger(request, TargetStop::Crashed);

    HRESULT hr = StartDump(request);
    if (hr >= 0) WaitForDumpComplete(request);
    return hr;
}
