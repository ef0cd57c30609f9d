// ETWThreadProc, the trace thread, the record callback and the suspension
// timers.
#include "monitors/etw_monitor.h"

#include <cstring>
#include <cwchar>
#include <memory>

#include "diag/file_log.h"
#include "dump/dump_request.h"
#include "dump/dump_trigger.h"
#include "monitors/monitor_threads.h"
#include "platform/handles.h"
#include "platform/heap_memory.h"
#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/run_threads.h"
#include "run/target_state.h"
#include "run/thread_name.h"

const GUID kDotNetRuntimeProvider = {0xe13c0d23, 0xccbc, 0x4e12, {0x93, 0x1b, 0xd9, 0xcc, 0x2e, 0xee, 0x27, 0xe4}};
const wchar_t* const kEtwSessionName = L"Corvane_ETW_TraceSession";

static_assert(kTraceLoggerNameOffset == 120, "EVENT_TRACE_PROPERTIES is 120 bytes on x64");
static_assert(kTraceLoggerNameOffset + 25 * sizeof(wchar_t) <= kTracePropertiesBytes,
              "the session name fits behind the properties");

GcSuspensionDumpFn g_GcSuspensionDump = RequestGcSuspensionDump;

namespace {

// How long the monitor lets the trace thread stop its session once the
// trace is closed; a session left running would outlive the process.
constexpr DWORD kTraceThreadStopMs = 5000;

// Shared by the monitor thread and the trace thread.
volatile LONG64 g_TraceHandle = 0;             // from OpenTraceW; INVALID_PROCESSTRACE_HANDLE once closed
volatile LONG g_StopRequested = 0;             // the monitor has ended; close the trace at once
TRACEHANDLE g_SessionHandle = 0;

// The suspension being timed. Used on the trace thread only (the callback
// and the end of the trace thread).
UniqueHandle g_SuspensionEndEvent;
UniqueHandle g_TimerThread;

// The timer thread owns its own handle of the end event, so that the event
// stays valid however the trace thread disposes of its record.
struct SuspensionTimer {
    MonitorConfiguration* Config;
    UniqueHandle EndEvent;
};

// Owns the record it is given.
DWORD WINAPI SuspensionTimerProc(LPVOID parameter) {
    std::unique_ptr<SuspensionTimer> timer(static_cast<SuspensionTimer*>(parameter));
    MonitorConfiguration& config = *timer->Config;
    DWORD threshold = static_cast<DWORD>(config.GcSuspendThreshold);
    DWORD wait = WaitForSingleObject(timer->EndEvent.get(), threshold);
    timer.reset();
    if (wait == WAIT_TIMEOUT) g_GcSuspensionDump(config, static_cast<int>(threshold));
    EndRequestCreation();
    return 0;
}

void BeginSuspension(MonitorConfiguration& config) {
    // A new begin replaces the record of an earlier one; that timer keeps
    // its own event handle and runs to its end.
    g_SuspensionEndEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    g_TimerThread.reset();
    if (!g_SuspensionEndEvent) {
        LogThreadEntry(":ETWThreadProc Failed to create event");
        return;
    }
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), g_SuspensionEndEvent.get(), GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        LogThreadEntry(":ETWThreadProc Failed to create event");
        g_SuspensionEndEvent.reset();
        return;
    }
    auto timer = std::make_unique<SuspensionTimer>(SuspensionTimer{&config, UniqueHandle(own)});
    // The timer is not in the thread list and may create a dump request
    // after the monitors have ended: the end of the run waits for it.
    BeginRequestCreation();
    HANDLE thread = CreateThread(nullptr, 0, SuspensionTimerProc, timer.get(), 0, nullptr);
    if (thread == nullptr) {
        LogThreadEntry(":ETWThreadProc Failed to create ETW timer thread");
        EndRequestCreation();
        return;
    }
    timer.release();  // the timer thread's now
    // The run joins the timer at its end; this record only marks it begun.
    HANDLE joined = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &joined, SYNCHRONIZE, FALSE, 0))
        AdoptRunThread(joined);
    g_TimerThread.reset(thread);
}

void EndSuspension() {
    if (!g_TimerThread) return;
    if (g_SuspensionEndEvent) SetEvent(g_SuspensionEndEvent.get());
    g_SuspensionEndEvent.reset();
    g_TimerThread.reset();
}

// Closes the trace once, whichever thread gets here first.
void CloseTraceOnce() {
    LONG64 handle = InterlockedExchange64(&g_TraceHandle, static_cast<LONG64>(INVALID_PROCESSTRACE_HANDLE));
    if (handle != 0 && static_cast<TRACEHANDLE>(handle) != INVALID_PROCESSTRACE_HANDLE) {
        EtwApi().CloseTrace(static_cast<TRACEHANDLE>(handle));
    }
}

void StopSession(BYTE* properties) {
    EtwApi().ControlTrace(g_SessionHandle, kEtwSessionName, reinterpret_cast<PEVENT_TRACE_PROPERTIES>(properties),
                          EVENT_TRACE_CONTROL_STOP);
}

}  // namespace

EtwEntryPoints& EtwApi() {
    static EtwEntryPoints api{::StartTraceW, ::EnableTraceEx2, ::ControlTraceW, ::OpenTraceW, ::ProcessTrace,
                              ::CloseTrace};
    return api;
}

void BuildTraceProperties(BYTE* block) {
    memset(block, 0, kTracePropertiesBytes);
    auto* properties = reinterpret_cast<PEVENT_TRACE_PROPERTIES>(block);
    properties->Wnode.BufferSize = kTracePropertiesBytes;
    properties->Wnode.ClientContext = 1;  // query-performance-counter time stamps
    properties->Wnode.Flags = WNODE_FLAG_TRACED_GUID;
    properties->LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
    properties->LoggerNameOffset = kTraceLoggerNameOffset;
    size_t chars = (kTracePropertiesBytes - kTraceLoggerNameOffset) / sizeof(wchar_t);
    wcsncpy(reinterpret_cast<wchar_t*>(block + kTraceLoggerNameOffset), kEtwSessionName, chars - 1);
}

GcEventKind ClassifyGcEvent(const EVENT_RECORD& record, DWORD targetPid) {
    if (!IsEqualGUID(record.EventHeader.ProviderId, kDotNetRuntimeProvider)) return GcEventKind::Other;
    if (record.EventHeader.ProcessId != targetPid) return GcEventKind::Other;
    switch (record.EventHeader.EventDescriptor.Id) {
        case kGcSuspendBeginEventId: return GcEventKind::SuspendBegin;
        case kGcSuspendEndEventId: return GcEventKind::SuspendEnd;
        default: return GcEventKind::Other;
    }
}

void RequestGcSuspensionDump(MonitorConfiguration& config, int thresholdMs) {
    CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
    TriggerGcSuspension(request, thresholdMs);
    Release(request);
}

void WINAPI EventRecordCallback(PEVENT_RECORD record) {
    if (record == nullptr || record->UserContext == nullptr) return;
    MonitorConfiguration& config = *static_cast<MonitorConfiguration*>(record->UserContext);
    switch (ClassifyGcEvent(*record, g_TargetPid)) {
        case GcEventKind::SuspendBegin: BeginSuspension(config); break;
        case GcEventKind::SuspendEnd: EndSuspension(); break;
        case GcEventKind::Other: break;
    }
}

void FinishGcSuspensionTiming() {
    if (g_TimerThread) {
        if (g_SuspensionEndEvent) SetEvent(g_SuspensionEndEvent.get());
        WaitForSingleObject(g_TimerThread.get(), INFINITE);
        g_TimerThread.reset();
    }
    g_SuspensionEndEvent.reset();
}

void ResetEtwMonitorState() {
    g_TraceHandle = 0;
    g_StopRequested = 0;
    g_SessionHandle = 0;
}

DWORD WINAPI ETWTraceThread(LPVOID parameter) {
    MonitorConfiguration* config = static_cast<MonitorConfiguration*>(parameter);
    UniqueCMemory<BYTE> block(static_cast<BYTE*>(malloc(kTracePropertiesBytes)));
    BYTE* properties = block.get();
    if (properties == nullptr) {
        LogThreadEntry(":ETWThreadProc Failed to allocate memory for session");
        return 1;
    }
    BuildTraceProperties(properties);

    if (EtwApi().StartTrace(&g_SessionHandle, kEtwSessionName,
                            reinterpret_cast<PEVENT_TRACE_PROPERTIES>(properties)) != ERROR_SUCCESS) {
        LogThreadEntry(":ETWThreadProc Failed to start session");
        return 1;
    }

    if (EtwApi().EnableTrace(g_SessionHandle, &kDotNetRuntimeProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER,
                             kGcProviderLevel, kGcProviderKeywords, 0, 0, nullptr) != ERROR_SUCCESS) {
        LogThreadEntry(":ETWThreadProc Failed to enable tracing");
        StopSession(properties);
        return 1;
    }

    EVENT_TRACE_LOGFILEW logfile = {};
    logfile.LoggerName = const_cast<LPWSTR>(kEtwSessionName);
    logfile.ProcessTraceMode = PROCESS_TRACE_MODE_EVENT_RECORD | PROCESS_TRACE_MODE_REAL_TIME;
    logfile.EventRecordCallback = EventRecordCallback;
    logfile.Context = config;
    TRACEHANDLE trace = EtwApi().OpenTrace(&logfile);
    if (trace == INVALID_PROCESSTRACE_HANDLE) {
        LogThreadEntry(":ETWThreadProc Failed to open trace");
        StopSession(properties);
        return 1;
    }
    InterlockedExchange64(&g_TraceHandle, static_cast<LONG64>(trace));
    // The monitor may have ended before the trace was open: then nobody else
    // would close it, and the session would never stop.
    if (g_StopRequested) CloseTraceOnce();

    EtwApi().ProcessTrace(&trace, 1, nullptr, nullptr);

    StopSession(properties);
    block.reset();
    FinishGcSuspensionTiming();
    return 0;
}

DWORD WINAPI ETWThreadProc(LPVOID parameter) {
    LogThreadEntry(":ETWThreadProc Enter");
    if (parameter == nullptr) return 0xFFFFFFFF;
    MonitorConfiguration& config = *static_cast<MonitorConfiguration*>(parameter);
    SetThreadName(L"Corvane ETW");

    UniqueHandle traceThread(CreateThread(nullptr, 0, ETWTraceThread, &config, 0, nullptr));
    if (!traceThread) {
        LogThreadEntry(":ETWThreadProc Failed to create ETW trace thread");
        return 1;
    }

    while (WaitForQuit(config, 1000) == WAIT_TIMEOUT) {
    }

    InterlockedExchange(&g_StopRequested, 1);
    CloseTraceOnce();
    // Let the trace thread stop the session before the process goes away;
    // one that takes longer is joined at the end of the run.
    WaitForSingleObject(traceThread.get(), kTraceThreadStopMs);
    AdoptRunThread(traceThread.release());

    LogThreadEntry(":ETWThreadProc Exit");
    return 0;
}
