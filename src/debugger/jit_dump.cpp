// The just-in-time (AeDebug) dump: the platform starts us for a crashed
// process with its id, an event and the address of its JIT_DEBUG_INFO; the
// dump carries the crashing thread's exception record and context.
#include "debugger/jit_dump.h"

#include <tlhelp32.h>

#include <cstddef>
#include <cstdio>
#include <memory>

#include "debugger/filters.h"
#include "diag/output.h"
#include "dump/dump_request.h"
#include "dump/dump_thread.h"
#include "platform/handles.h"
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

// Whether the thread belongs to the process; the thread list needs no
// rights on either. Without a list the thread is not doubted.
bool IsThreadOf(DWORD threadId, DWORD processId) {
    if (threadId == 0) return false;
    const UniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) return true;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    bool found = false;
    for (BOOL more = Thread32First(snapshot.get(), &entry); more && !found;
         more = Thread32Next(snapshot.get(), &entry))
        found = entry.th32ThreadID == threadId && entry.th32OwnerProcessID == processId;
    return found;
}

}  // namespace

OwnedExceptionInfo* ReadJitExceptionInfo(HANDLE process, ULONG64 infoAddress, DWORD processId,
                                         JitRecordCheck& check) {
    check = {};
    // Under Wine the platform passes a leftover stack value as the address,
    // which reads as something: every field is checked before it is used,
    // and a dump with a made-up exception is worse than one without.
    JIT_DEBUG_INFO jit = {};
    if (infoAddress == 0) {
        check.Fault = JitRecordFault::NoAddress;
    } else if (!ReadWhole(process, infoAddress, &jit, sizeof(jit))) {
        check.Fault = JitRecordFault::InformationUnreadable;
    } else if (jit.dwSize != sizeof(jit)) {
        check = {JitRecordFault::WrongSize, jit.dwSize};
    } else if (!IsThreadOf(jit.dwThreadID, processId)) {
        check = {JitRecordFault::ForeignThread, jit.dwThreadID};
    }
    if (check.Fault != JitRecordFault::None) return nullptr;

    std::unique_ptr<OwnedExceptionInfo> info = NewExceptionInfo(jit.dwThreadID);
    if (!ReadWhole(process, jit.lpExceptionRecord, &info->Record, sizeof(info->Record))) {
        check = {JitRecordFault::RecordUnreadable, jit.lpExceptionRecord};
    } else if (!ReadWhole(process, jit.lpContextRecord, &info->Context, sizeof(info->Context))) {
        check = {JitRecordFault::ContextUnreadable, jit.lpContextRecord};
    }
    if (check.Fault == JitRecordFault::None) return info.release();  // the caller's now
    return nullptr;
}

std::wstring ComposeJitRecordStatus(const JitRecordCheck& check, ULONG64 infoAddress, DWORD processId) {
    std::wstring why;
    switch (check.Fault) {
        case JitRecordFault::None:
            return std::wstring();
        case JitRecordFault::NoAddress:
            why = L"no information address was given";
            break;
        case JitRecordFault::InformationUnreadable:
            why = FormatText(L"the information at 0x%I64x cannot be read", infoAddress);
            break;
        case JitRecordFault::WrongSize:
            why = FormatText(L"the information at 0x%I64x has a size field of %I64u, not %u", infoAddress,
                             check.Value, static_cast<unsigned>(sizeof(JIT_DEBUG_INFO)));
            break;
        case JitRecordFault::ForeignThread:
            why = FormatText(L"the information at 0x%I64x names thread %I64u, which is not a thread of process %lu",
                             infoAddress, check.Value, static_cast<unsigned long>(processId));
            break;
        case JitRecordFault::RecordUnreadable:
            why = FormatText(L"the exception record at 0x%I64x cannot be read", check.Value);
            break;
        case JitRecordFault::ContextUnreadable:
            why = FormatText(L"the context record at 0x%I64x cannot be read", check.Value);
            break;
    }
    return L"No valid exception record in the just-in-time information (" + why +
           L"): the dump is written without an exception stream.\n";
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
    JitRecordCheck check;
    request->ExceptionInfo.reset(ReadJitExceptionInfo(process, infoAddress, processId, check));
    request->JitRecordInvalid = request->ExceptionInfo == nullptr;
    if (request->JitRecordInvalid)
        pmwprintf(false, true, L"%s", ComposeJitRecordStatus(check, infoAddress, processId).c_str());

    // The event is only shown: the crashed process stays stopped while we
    // dump, and the platform carries on with the crash once we exit.
    std::wstring message = ComposeJitTriggerMessage(processId, jitEvent, process == g_TargetProcess, infoAddress);
    SetTriggerMessage(request, kJitMessageChars, L"%s", message.c_str());
    request->Category = L"AeDebug";
    request->Timely = false;
    request->WerReportType = 1;  // critical
    MarkStoppedByTrigger(request, TargetStop::Crashed);

    HRESULT hr = StartDump(request);
    if (hr >= 0) {
        WaitForDumpComplete(request);
    } else if (hr != kHrNoMoreDumps) {
        // Its files could not be created (or its thread started): nothing
        // will kill the target, and -k says so. (A run that was over first
        // started nothing, or left a started dump to its thread.)
        ReportTargetNotKilled(request);
    }
    return hr;
}
