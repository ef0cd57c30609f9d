// The dump request: its life by reference count, its trigger message, the
// exception information it carries (an exception event's, or a captured
// thread context), how its trigger holds the target, and the two status
// printers.
#include "dump/dump_request.h"

#include <cwchar>
#include <new>
#include <utility>

#include "diag/output.h"
#include "dump/crash_symbols.h"
#include "dump/miniplus_callback.h"
#include "run/quit_state.h"

namespace {

// Status lines: a prefix of at most 20 characters, then at most 2027
// characters of text, in a buffer of 2048.
constexpr size_t kStatusChars = 2048;
// The three sizes belong together: 20 prefix characters, 2027 text characters and one terminator
// make 2048. Raising one without the others lets ComposeStatusLine write past its buffer.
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


// Formats into a buffer of `chars` characters; text that does not fit is cut
// at the end of the buffer, which always ends with a terminator.
void FormatCut(wchar_t* buffer, size_t chars, const wchar_t* format, va_list args) {
    if (buffer == nullptr || chars == 0) return;
    buffer[0] = L'\0';
    if (format == nullptr) return;
    va_list copy;
    // Formatting uses up an argument list. Working on a copy leaves the caller's list as it was,
    // and the copy needs its own va_end.
    va_copy(copy, args);
    // _vsnwprintf writes no terminator when the text fills the count. With 260 characters it may
    // fill places 0 to 258, and the assignment below closes the text at 259.
    _vsnwprintf(buffer, chars - 1, format, copy);
    va_end(copy);
    buffer[chars - 1] = L'\0';
}

std::wstring PrintStatus(const wchar_t* prefix, const wchar_t* format, va_list args) {
    std::wstring line = ComposeStatusLine(prefix, format, args);
    // Printed as literal text: a '%' in a path stays one '%'.
    return pmwprintf(false, true, L"%s", line.c_str());
}

}  // namespace

// --- object life ---

CCorvaneWriteDump::CCorvaneWriteDump(MonitorConfiguration& config)
    : Configuration(&config),
      CaptureEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      CompleteEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      CreatedTick(GetTickCount()) {
    InterlockedIncrement(&g_LiveDumpRequests);
}

CCorvaneWriteDump::~CCorvaneWriteDump() {
    // The dump thread has ended its lookup already; a lookup of a road that
    // did not get there ends with its owner, first of all.
    SymbolLookup.reset();
    FreeDumpFiles(Files);
    FreeExceptionInfo(this);
    DestroyMiniPlusState(MiniPlusState);
    MiniPlusState = nullptr;
    RoutineParameter = nullptr;
    InterlockedDecrement(&g_LiveDumpRequests);
    if (Finishing) InterlockedDecrement(&g_FinishingDumpRequests);
    NoteDumpRequestChange();
}

void MarkDumpRequestFinishing(CCorvaneWriteDump* request) {
    // The exchange returns the old value, so of several callers, even on different threads, only
    // the first gets past this line and raises the counter.
    if (request == nullptr || InterlockedExchange(&request->Finishing, 1) != 0) return;
    InterlockedIncrement(&g_FinishingDumpRequests);
}

LONG Release(CCorvaneWriteDump* request) {
    if (request == nullptr) return 0;
    // The result of the decrement is kept in a local because the request may be gone right
    // afterwards, deleted here or by another holder. A caller without a further reference must not
    // touch the request again.
    LONG remaining = InterlockedDecrement(&request->RefCount);
    if (remaining == 0) delete request;
    return remaining;
}

// --- shared steps ---

void SetTriggerMessage(CCorvaneWriteDump* request, size_t chars, const wchar_t* format, ...) {
    if (request == nullptr || chars == 0) return;
    request->TriggerMessage.reset(new (std::nothrow) wchar_t[chars]());
    if (request->TriggerMessage == nullptr) return;
    va_list args;
    va_start(args, format);
    FormatCut(request->TriggerMessage.get(), chars, format, args);
    va_end(args);
}

std::unique_ptr<OwnedExceptionInfo> NewExceptionInfo(DWORD threadId) {
    auto info = std::make_unique<OwnedExceptionInfo>();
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
    request->ExceptionName.reset();
    if (name != nullptr) {
        const size_t chars = wcslen(name) + 1;
        request->ExceptionName.reset(new (std::nothrow) wchar_t[chars]);
        if (request->ExceptionName != nullptr) wmemcpy(request->ExceptionName.get(), name, chars);
    }

    std::unique_ptr<OwnedExceptionInfo> info = NewExceptionInfo(threadId);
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
    request->ExceptionInfo = std::move(info);

    SetTriggerMessage(request, kExceptionMessageChars,
                      firstChance ? L"*** First chance exception: %08X%s" : L"*** Unhandled exception: %08X%s",
                      request->ExceptionInfo->Record.ExceptionCode, request->ExceptionName ? request->ExceptionName.get() : L"");
}

void FreeExceptionInfo(CCorvaneWriteDump* request) {
    if (request == nullptr) return;
    request->ExceptionInfo.reset();
}

DWORD ExceptionCodeOf(const CCorvaneWriteDump* request) {
    if (request == nullptr || request->ExceptionInfo == nullptr) return 0;
    const EXCEPTION_POINTERS* pointers = request->ExceptionInfo->Info.ExceptionPointers;
    return pointers != nullptr && pointers->ExceptionRecord != nullptr ? pointers->ExceptionRecord->ExceptionCode : 0;
}

void CaptureThreadContext(CCorvaneWriteDump* request, DWORD threadId, DWORD code) {
    if (request == nullptr) return;
    FreeExceptionInfo(request);
    std::unique_ptr<OwnedExceptionInfo> info = NewExceptionInfo(threadId);
    info->Record.ExceptionCode = code;
    info->Record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    // Not suspended: debug-event triggers run while the target is stopped.
    ReadThreadContext(threadId, info->Context);
    request->ExceptionInfo = std::move(info);
}

void MarkStoppedByTrigger(CCorvaneWriteDump* request, TargetStop stop) {
    if (request == nullptr) return;
    request->Stop = stop;
    request->StoppedSince = TriggerStopStart();
}

void ReleaseTarget(CCorvaneWriteDump* request) {
    if (request->ReleasedAt == 0) request->ReleasedAt = HoldClockNow();
    SetEvent(request->CaptureEvent.get());
}

// --- status lines ---

std::wstring ComposeStatusLine(const wchar_t* prefix, const wchar_t* format, va_list args) {
    wchar_t line[kStatusChars] = {};
    if (prefix != nullptr) wcsncpy(line, prefix, kStatusPrefixChars);
    // wcsncpy adds no terminator when the prefix has 20 characters or more. This ends it at 20:
    // "Dump 12345 completed: " becomes "Dump 12345 completed".
    line[kStatusPrefixChars] = L'\0';
    if (format != nullptr) {
        size_t used = wcslen(line);
        // The text limit does not depend on the prefix: after "Dump 1 held: " (13 characters)
        // there is still room for 2027 and no more. The longest prefix gives 20 + 2027 + 1,
        // exactly the buffer.
        FormatCut(line + used, kStatusTextChars + 1, format, args);
    }
    return std::wstring(line);
}

std::wstring PrintDumpStatus(CCorvaneWriteDump* request, const wchar_t* word, const wchar_t* format, ...) {
    wchar_t prefix[kStatusChars] = {};
    // A null request prints as dump -1, the same number a request has before it is given one. The
    // zeroed buffer and the count of one less keep the prefix terminated.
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
    // Category and word share the 20 characters that ComposeStatusLine keeps, so a long category
    // leaves less of the word.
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
    // With UntilCapture, a stop at tick 1000 and a release at 1400, the hold is 400 ticks even if
    // now is 9000. With UntilComplete it runs to now, 8000 ticks, although ReleasedAt may be set.
    const LONGLONG stopEnd = facts.StopEnded ? request->ReleasedAt : now;
    // A StoppedSince of 0 means no stop was noted; without the test the whole clock reading would
    // count as hold time.
    facts.StoppedSeconds = request->StoppedSince != 0 ? HoldSeconds(stopEnd - request->StoppedSince) : 0.0;
    facts.ReadSeconds = HoldSeconds(readTicks);
    // The small dump of reflection is itself part of what the clone costs.
    facts.CloneSeconds = HoldSeconds(request->CloneHoldTicks + (facts.Road == HoldRoad::ReflectionSmall ? readTicks : 0));
    const std::wstring text = ComposeHoldText(facts);
    PrintDumpStatus(request, L"held", L"%s", text.c_str());
}
