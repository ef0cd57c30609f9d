// The trigger operations: each composes its trigger's message, says how its
// trigger holds the target, and starts the dump (dump_thread.h); the
// debug-event triggers that hold a stopped event wait for the whole dump.
#include "dump/dump_trigger.h"

#include <cwchar>

#include "dump/dump_request.h"
#include "dump/dump_thread.h"
#include "dump/target_hold.h"
#include "run/configuration.h"

namespace {

// Trigger message buffers, in wide characters.
constexpr size_t kMessageChars = 520;
constexpr size_t kModuleMessageChars = 324;
constexpr size_t kThreadMessageChars = 260;
constexpr size_t kDebugStringExtraChars = 261;

const wchar_t* Plural(int seconds) {
    return seconds > 1 ? L"s" : L"";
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

}  // namespace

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
