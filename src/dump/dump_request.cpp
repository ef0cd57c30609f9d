// The dump request: its life by reference count, the trigger operations that
// compose the trigger message and start the dump, the exception information
// it carries (an exception event's, or a captured thread context), the start
// of the dump thread and the two status printers.
#include "dump/dump_request.h"

#include <cstdlib>
#include <cwchar>

#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/run_threads.h"
#include "diag/error_text.h"
#include "diag/output.h"
#include "dump/crash_symbols.h"
#include "dump/dump_file.h"
#include "dump/miniplus_callback.h"
#include "dump/dump_thread.h"
#include "platform/handles.h"

namespace {

// Trigger message buffers, in wide characters.
constexpr size_t kMessageChars = 520;
constexpr size_t kModuleMessageChars = 324;
constexpr size_t kThreadMessageChars = 260;
constexpr size_t kDebugStringExtraChars = 261;

// Status lines: a prefix of at most 20 characters, then at most 2027
// characters of text, in a buffer of 2048.
constexpr size_t kStatusChars = 2048;
constexpr size_t kStatusPrefixChars = 20;
constexpr size_t kStatusTextChars = 2027;

#if defined(_WIN64)
DWORD64 InstructionPointer(const CONTEXT& context) { return context.Rip; }
#else
DWORD64 InstructionPointer(const CONTEXT& context) { return context.Eip; }
#endif
constexpr size_t kExceptionMessageChars = 520;

// Fills `context` with the current context of the thread; only the flags
// stay set when the thread cannot be opened or read.
void ReadThreadContext(DWORD threadId, CONTEXT& context) {
    ZeroMemory(&context, sizeof(context));
    context.ContextFlags = CONTEXT_ALL;
    const UniqueHandle thread(OpenThread(THREAD_GET_CONTEXT, FALSE, threadId));
    if (thread) GetThreadContext(thread.get(), &context);
}

const wchar_t* Plural(int seconds) {
    return seconds > 1 ? L"s" : L"";
}

// Formats into a buffer of `chars` characters; text that does not fit is cut
// at the end of the buffer, which always ends with a terminator.
void FormatCut(wchar_t* buffer, size_t chars, const wchar_t* format, va_list args) {
    if (buffer == nullptr || chars == 0) return;
    buffer[0] = L'\0';
    if (format == nullptr) return;
    va_list copy;
    va_copy(copy, args);
    _vsnwprintf(buffer, chars - 1, format, copy);
    va_end(copy);
    buffer[chars - 1] = L'\0';
}

void SetTriggerSettings(CCorvaneWriteDump* request, const wchar_t* category, bool timely, DWORD werReportType) {
    request->Category = category;
    request->Timely = timely;
    request->WerReportType = werReportType;
}

// The triggers that hold a stopped debug event until every file is written.
void StartDumpAndWait(CCorvaneWriteDump* request) {
    MarkStoppedByTrigger(request, TargetStop::UntilComplete);
    if (StartDump(request) >= 0) WaitForDumpComplete(request);
}

// A module load or unload: the event (also the category) names the line.
void TriggerModuleEvent(CCorvaneWriteDump* request, const wchar_t* event, DWORD threadId, PVOID base,
                        const wchar_t* name) {
    if (request == nullptr) return;
    CaptureThreadContext(request, threadId, kCapturedContextCode);
    if (name != nullptr && name[0] != L'\0') {
        SetTriggerMessage(request, kModuleMessageChars, L"*** %s (TID: 0x%x, Base: 0x%p, \"%s\")\n", event, threadId,
                          base, name);
    } else {
        SetTriggerMessage(request, kModuleMessageChars, L"*** %s (TID: 0x%x, Base: 0x%p)\n", event, threadId, base);
    }
    SetTriggerSettings(request, event, false, 0);
    StartDumpAndWait(request);
}

std::wstring PrintStatus(const wchar_t* prefix, const wchar_t* format, va_list args) {
    std::wstring line = ComposeStatusLine(prefix, format, args);
    // Printed as literal text: a '%' in a path stays one '%'.
    return pmwprintf(false, true, L"%s", line.c_str());
}

}  // namespace

// --- object life ---

CCorvaneWriteDump::CCorvaneWriteDump(MonitorConfiguration& config)
    : Configuration(&config), CreatedTick(GetTickCount()) {
    CaptureEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CompleteEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    InterlockedIncrement(&g_LiveDumpRequests);
}

CCorvaneWriteDump::~CCorvaneWriteDump() {
    // The dump thread has ended its lookup already; this is for a road
    // that did not get there.
    FinishCrashSite(this);
    FreeDumpFiles(this);
    FreeExceptionInfo(this);
    if (CaptureEvent) CloseHandle(CaptureEvent);
    if (CompleteEvent) CloseHandle(CompleteEvent);
    CaptureEvent = nullptr;
    CompleteEvent = nullptr;
    free(TriggerMessage);
    TriggerMessage = nullptr;
    free(ExceptionName);
    ExceptionName = nullptr;
    DestroyMiniPlusState(MiniPlusState);
    MiniPlusState = nullptr;
    RoutineParameter = nullptr;
    InterlockedDecrement(&g_LiveDumpRequests);
    if (Finishing) InterlockedDecrement(&g_FinishingDumpRequests);
    NoteDumpRequestChange();
}

void MarkDumpRequestFinishing(CCorvaneWriteDump* request) {
    if (request == nullptr || InterlockedExchange(&request->Finishing, 1) != 0) return;
    InterlockedIncrement(&g_FinishingDumpRequests);
}

LONG Release(CCorvaneWriteDump* request) {
    if (request == nullptr) return 0;
    LONG remaining = InterlockedDecrement(&request->RefCount);
    if (remaining == 0) delete request;
    return remaining;
}

// --- shared steps ---

void SetTriggerMessage(CCorvaneWriteDump* request, size_t chars, const wchar_t* format, ...) {
    if (request == nullptr || chars == 0) return;
    free(request->TriggerMessage);
    request->TriggerMessage = static_cast<wchar_t*>(calloc(chars, sizeof(wchar_t)));
    if (request->TriggerMessage == nullptr) return;
    va_list args;
    va_start(args, format);
    FormatCut(request->TriggerMessage, chars, format, args);
    va_end(args);
}

OwnedExceptionInfo* NewExceptionInfo(DWORD threadId) {
    auto* info = new OwnedExceptionInfo{};
    info->Info.ThreadId = threadId;
    info->Info.ExceptionPointers = &info->Pointers;
    info->Info.ClientPointers = FALSE;
    info->Pointers.ContextRecord = &info->Context;
    info->Pointers.ExceptionRecord = &info->Record;
    return info;
}

void SetExceptionInfo(CCorvaneWriteDump* request, DWORD threadId, bool firstChance, const wchar_t* name,
                      DWORD code, const CONTEXT* context, const EXCEPTION_RECORD* record) {
    if (request == nullptr) return;

    FreeExceptionInfo(request);
    free(request->ExceptionName);
    request->ExceptionName = name ? _wcsdup(name) : nullptr;

    OwnedExceptionInfo* info = NewExceptionInfo(threadId);
    if (context != nullptr && InstructionPointer(*context) != 0) {
        info->Context = *context;
    } else {
        ReadThreadContext(threadId, info->Context);
    }

    if (record != nullptr) {
        info->Record = *record;
    } else {
        info->Record.ExceptionCode = code;
        info->Record.ExceptionAddress = context ? reinterpret_cast<PVOID>(InstructionPointer(*context)) : nullptr;
    }
    request->ExceptionInfo = info;

    SetTriggerMessage(request, kExceptionMessageChars,
                      firstChance ? L"*** First chance exception: %08X%s" : L"*** Unhandled exception: %08X%s",
                      info->Record.ExceptionCode, request->ExceptionName ? request->ExceptionName : L"");
}

void FreeExceptionInfo(CCorvaneWriteDump* request) {
    if (request == nullptr) return;
    delete request->ExceptionInfo;
    request->ExceptionInfo = nullptr;
}

void CaptureThreadContext(CCorvaneWriteDump* request, DWORD threadId, DWORD code) {
    if (request == nullptr) return;
    FreeExceptionInfo(request);
    OwnedExceptionInfo* info = NewExceptionInfo(threadId);
    info->Record.ExceptionCode = code;
    info->Record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    // Not suspended: debug-event triggers run while the target is stopped.
    ReadThreadContext(threadId, info->Context);
    request->ExceptionInfo = info;
}

void MarkStoppedByTrigger(CCorvaneWriteDump* request, TargetStop stop) {
    if (request == nullptr) return;
    request->Stop = stop;
    request->StoppedSince = TriggerStopStart();
}

void ReleaseTarget(CCorvaneWriteDump* request) {
    if (request->ReleasedAt == 0) request->ReleasedAt = HoldClockNow();
    SetEvent(request->CaptureEvent);
}

HRESULT StartDump(CCorvaneWriteDump* request) {
    if (request == nullptr) return E_INVALIDARG;
    MonitorConfiguration& config = *request->Configuration;

    EnterCriticalSection(&config.DumpLock);
    // Anything but a time-out: quit requested, dump limit reached or the
    // target gone. Nothing is named and nothing is printed.
    if (WaitForQuit(config, 0) != WAIT_TIMEOUT) {
        LeaveCriticalSection(&config.DumpLock);
        return kHrNoMoreDumps;
    }
    HRESULT named = NameDumpFiles(request);
    // A request whose files cannot be created is an attempt all the same: it
    // counts towards the dump limit (never towards the dumps written), so a
    // run whose folder is read-only or gone ends when the count is reached.
    if (named < 0) InterlockedIncrement(&config.DumpCount);
    LeaveCriticalSection(&config.DumpLock);
    if (named < 0) return named;

    InterlockedIncrement(&request->RefCount);  // the dump thread's reference
    HANDLE thread = CreateThread(nullptr, 0, DumpThreadProc, request, 0, nullptr);
    if (thread == nullptr) {
        HRESULT failure = LastErrorHresult();
        Release(request);
        return failure;
    }

    DWORD waited = WaitForQuitOrHandle(config, request->CaptureEvent, INFINITE);
    // The thread writes on after its capture: the run joins it at its end.
    AdoptRunThread(thread);
    return waited == WAIT_OBJECT_0 + 1 ? named : kHrNoMoreDumps;
}

HRESULT WaitForDumpComplete(CCorvaneWriteDump* request) {
    if (request == nullptr) return E_UNEXPECTED;
    DWORD waited = WaitForQuitOrHandle(*request->Configuration, request->CompleteEvent, INFINITE);
    switch (waited) {
        case WAIT_OBJECT_0:
            return kHrCancelled;
        case WAIT_OBJECT_0 + 1:
            for (DumpFile* file : request->Files) {
                if (file != nullptr) return file->DumpResult;
            }
            return E_UNEXPECTED;
        case WAIT_TIMEOUT:
            return kHrTimeout;
        default:
            return E_UNEXPECTED;
    }
}

// --- trigger operations ---

HRESULT TriggerCpu(CCorvaneWriteDump* request, bool below, bool singleCore, DWORD threadId, int value,
                   int threshold, int seconds) {
    if (request == nullptr) return E_INVALIDARG;
    CaptureThreadContext(request, threadId, kCapturedContextCode);
    const wchar_t* format;
    if (!below) {
        format = singleCore
                     ? L"*** Process exceeded %d%% CPU (uniprocessor scale) for %ld second%s. Value: %d%%. "
                       L"Hottest Thread: %d (0x%x)."
                     : L"*** Process exceeded %d%% CPU (system scale) for %ld second%s. Value: %d%%. "
                       L"Hottest Thread: %d (0x%x).";
    } else {
        format = singleCore
                     ? L"*** Process didn't utilized %d%% CPU (uniprocessor scale) for %ld second%s. Value: %d%%. "
                       L"Hottest Thread: %d (0x%x)."
                     : L"*** Process didn't utilized %d%% CPU (system scale) for %ld second%s. Value: %d%%. "
                       L"Hottest Thread: %d (0x%x).";
    }
    SetTriggerMessage(request, kMessageChars, format, threshold, static_cast<long>(seconds), Plural(seconds), value,
                      threadId, threadId);
    SetTriggerSettings(request, L"CPU", true, 0);
    return StartDump(request);
}

HRESULT TriggerCommit(CCorvaneWriteDump* request, bool below, int valueMb, int thresholdMb, int seconds) {
    if (request == nullptr) return E_INVALIDARG;
    SetTriggerMessage(request, kMessageChars,
                      below ? L"*** Process didn't utilized %d MB commit usage for %ld second%s: %d MB"
                            : L"*** Process exceeded %d MB commit usage for %ld second%s: %d MB",
                      thresholdMb, static_cast<long>(seconds), Plural(seconds), valueMb);
    SetTriggerSettings(request, L"Commit", true, 0);
    return StartDump(request);
}

HRESULT TriggerCounter(CCorvaneWriteDump* request, bool below, const wchar_t* counterName, int seconds,
                       LONGLONG threshold, LONGLONG value) {
    if (request == nullptr) return E_INVALIDARG;
    SetTriggerMessage(request, kMessageChars,
                      below ? L"*** Counter \"%s\" didn't utilized %I64d for %ld second%s. Value: %I64d"
                            : L"*** Counter \"%s\" exceeded %I64d for %ld second%s. Value: %I64d",
                      counterName ? counterName : L"", threshold, static_cast<long>(seconds), Plural(seconds),
                      value);
    SetTriggerSettings(request, L"Counter", true, 0);
    return StartDump(request);
}

HRESULT TriggerHungWindow(CCorvaneWriteDump* request, HWND window) {
    if (request == nullptr) return E_INVALIDARG;
    SetTriggerMessage(request, kMessageChars, L"*** Hung window detected: %x",
                      static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(window)));
    SetTriggerSettings(request, L"Hung Window", true, 3);
    return StartDump(request);
}

HRESULT TriggerTimed(CCorvaneWriteDump* request, int seconds) {
    if (request == nullptr) return E_INVALIDARG;
    SetTriggerMessage(request, kMessageChars, L"*** Timed dump (%ld seconds)", static_cast<long>(seconds));
    SetTriggerSettings(request, L"Timed", false, 0);
    return StartDump(request);
}

HRESULT TriggerGcSuspension(CCorvaneWriteDump* request, int value) {
    if (request == nullptr) return E_INVALIDARG;
    SetTriggerMessage(request, kMessageChars, L"*** .NET EE suspension threshold has been exceeded: %d", value);
    SetTriggerSettings(request, L"EE Suspension threshold", true, 3);
    return StartDump(request);
}

HRESULT TriggerManual(CCorvaneWriteDump* request) {
    if (request == nullptr) return E_INVALIDARG;
    SetTriggerMessage(request, kMessageChars, L"*** Manual dump");
    SetTriggerSettings(request, L"Manual", false, 0);
    return StartDump(request);
}

HRESULT TriggerException(CCorvaneWriteDump* request, DWORD threadId, bool firstChance, const wchar_t* name,
                         DWORD code, const CONTEXT* context, const EXCEPTION_RECORD* record) {
    if (request == nullptr || threadId == 0) return -1;
    // Builds the exception information and the trigger message.
    SetExceptionInfo(request, threadId, firstChance, name, code, context, record);
    SetTriggerSettings(request, L"Exception", false, request->Unhandled ? 2 : 0);
    // A second-chance exception that is passed on ends the process: the
    // event is held until every kind of the request is written, or the
    // later kinds would be read from a process that is going. A first
    // chance lets the target go after its first kind; with cloning the
    // clone is what the kinds are read from, and the target goes at its
    // capture.
    const MonitorConfiguration& config = *request->Configuration;
    if (request->Unhandled && !config.ClonePss && !config.CloneReflection) {
        MarkStoppedByTrigger(request, TargetStop::UntilComplete);
        const HRESULT started = StartDump(request);
        if (started >= 0) WaitForDumpComplete(request);
        return started;
    }
    MarkStoppedByTrigger(request, TargetStop::UntilCapture);
    return StartDump(request);
}

void TriggerModuleLoad(CCorvaneWriteDump* request, DWORD threadId, PVOID base, const wchar_t* name) {
    TriggerModuleEvent(request, L"Module Load", threadId, base, name);
}

void TriggerModuleUnload(CCorvaneWriteDump* request, DWORD threadId, PVOID base, const wchar_t* name) {
    TriggerModuleEvent(request, L"Module Unload", threadId, base, name);
}

void TriggerThreadCreate(CCorvaneWriteDump* request, DWORD threadId) {
    if (request == nullptr) return;
    CaptureThreadContext(request, threadId, kCapturedContextCode);
    SetTriggerMessage(request, kThreadMessageChars, L"*** Thread Create (New TID: 0x%x)\n", threadId);
    SetTriggerSettings(request, L"Thread Create", false, 0);
    StartDumpAndWait(request);
}

void TriggerThreadExit(CCorvaneWriteDump* request, DWORD threadId, DWORD exitCode) {
    if (request == nullptr) return;
    CaptureThreadContext(request, threadId, kCapturedContextCode);
    SetTriggerMessage(request, kThreadMessageChars, L"*** Thread Exit (TID: 0x%x,  Exit Code: 0x%x)\n", threadId,
                      exitCode);
    SetTriggerSettings(request, L"Thread Exit", false, 0);
    StartDumpAndWait(request);
}

HRESULT TriggerDebugString(CCorvaneWriteDump* request, const wchar_t* text) {
    if (request == nullptr) return E_INVALIDARG;
    if (text == nullptr) text = L"";
    SetTriggerMessage(request, wcslen(text) + kDebugStringExtraChars, L"*** Debug Output String:\n%s", text);
    SetTriggerSettings(request, L"Debug String", false, 0);
    MarkStoppedByTrigger(request, TargetStop::UntilCapture);
    return StartDump(request);
}

void TriggerTermination(CCorvaneWriteDump* request) {
    if (request == nullptr) return;
    SetTriggerMessage(request, kMessageChars, L"*** Process termination");
    SetTriggerSettings(request, L"Termination", false, 0);
    StartDumpAndWait(request);
}

// --- status lines ---

std::wstring ComposeStatusLine(const wchar_t* prefix, const wchar_t* format, va_list args) {
    wchar_t line[kStatusChars] = {};
    if (prefix != nullptr) wcsncpy(line, prefix, kStatusPrefixChars);
    line[kStatusPrefixChars] = L'\0';
    if (format != nullptr) {
        size_t used = wcslen(line);
        FormatCut(line + used, kStatusTextChars + 1, format, args);
    }
    return std::wstring(line);
}

std::wstring PrintDumpStatus(CCorvaneWriteDump* request, const wchar_t* word, const wchar_t* format, ...) {
    wchar_t prefix[kStatusChars] = {};
    _snwprintf(prefix, kStatusChars - 1, L"Dump %ld %s: ", request ? static_cast<long>(request->DumpNumber) : -1L,
               word ? word : L"");
    va_list args;
    va_start(args, format);
    std::wstring printed = PrintStatus(prefix, format, args);
    va_end(args);
    return printed;
}

std::wstring PrintTriggerStatus(CCorvaneWriteDump* request, const wchar_t* word, const wchar_t* format, ...) {
    wchar_t prefix[kStatusChars] = {};
    _snwprintf(prefix, kStatusChars - 1, L"%s %s: ",
               request && request->Category ? request->Category : L"", word ? word : L"");
    va_list args;
    va_start(args, format);
    std::wstring printed = PrintStatus(prefix, format, args);
    va_end(args);
    return printed;
}

void PrintHoldStatus(CCorvaneWriteDump* request, LONGLONG readTicks) {
    const LONGLONG now = HoldClockNow();
    HoldFacts facts;
    facts.Road = request->Road;
    facts.Stop = request->Stop;
    // Only a stop that ends with the capture can have ended while files are
    // still written.
    facts.StopEnded = request->Stop == TargetStop::UntilCapture && request->ReleasedAt != 0;
    const LONGLONG stopEnd = facts.StopEnded ? request->ReleasedAt : now;
    facts.StoppedSeconds = request->StoppedSince != 0 ? HoldSeconds(stopEnd - request->StoppedSince) : 0.0;
    facts.ReadSeconds = HoldSeconds(readTicks);
    // The small dump of reflection is itself part of what the clone costs.
    facts.CloneSeconds = HoldSeconds(request->CloneHoldTicks + (facts.Road == HoldRoad::ReflectionSmall ? readTicks : 0));
    const std::wstring text = ComposeHoldText(facts);
    PrintDumpStatus(request, L"held", L"%s", text.c_str());
}
