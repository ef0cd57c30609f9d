// The GC-suspension monitor: event classification, the suspension timers
// driven by synthetic event records, and the trace set-up against stand-ins
// for the ETW calls.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <vector>

#include "monitors/etw_monitor.h"
#include "monitors/monitor_threads.h"
#include "run/configuration.h"
#include "run/target_state.h"

namespace {

constexpr DWORD kTarget = 4242;

EVENT_RECORD Record(USHORT id, DWORD pid, const GUID& provider = kDotNetRuntimeProvider, void* context = nullptr) {
    EVENT_RECORD record;
    memset(&record, 0, sizeof(record));
    record.EventHeader.ProviderId = provider;
    record.EventHeader.ProcessId = pid;
    record.EventHeader.EventDescriptor.Id = id;
    record.UserContext = context;
    return record;
}

// Dumps the timers asked for, with the time they asked.
struct DumpLog {
    CRITICAL_SECTION Lock;
    std::vector<DWORD> Ticks;
    std::vector<int> Thresholds;
    DumpLog() { InitializeCriticalSection(&Lock); }
    ~DumpLog() { DeleteCriticalSection(&Lock); }
    size_t Count() {
        EnterCriticalSection(&Lock);
        size_t n = Ticks.size();
        LeaveCriticalSection(&Lock);
        return n;
    }
};
DumpLog* g_Dumps = nullptr;

void RecordDump(MonitorConfiguration&, int thresholdMs) {
    EnterCriticalSection(&g_Dumps->Lock);
    g_Dumps->Ticks.push_back(GetTickCount());
    g_Dumps->Thresholds.push_back(thresholdMs);
    LeaveCriticalSection(&g_Dumps->Lock);
}

class GcSuspensionTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitializeConfiguration(config_);
        config_.GcSuspendThreshold = 300;
        savedPid_ = g_TargetPid;
        g_TargetPid = kTarget;
        g_Dumps = &dumps_;
        g_GcSuspensionDump = RecordDump;
    }
    void TearDown() override {
        FinishGcSuspensionTiming();
        g_GcSuspensionDump = RequestGcSuspensionDump;
        g_Dumps = nullptr;
        g_TargetPid = savedPid_;
    }
    void Deliver(USHORT id, DWORD pid = kTarget) {
        EVENT_RECORD record = Record(id, pid, kDotNetRuntimeProvider, &config_);
        EventRecordCallback(&record);
    }

    MonitorConfiguration config_;
    DumpLog dumps_;
    DWORD savedPid_ = 0;
};

}  // namespace

TEST(ClassifyGcEvent, ProviderEventIdAndProcess) {
    const GUID other = {0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    struct Case {
        EVENT_RECORD record;
        GcEventKind expected;
    } cases[] = {
        {Record(9, kTarget), GcEventKind::SuspendBegin},
        {Record(8, kTarget), GcEventKind::SuspendEnd},
        {Record(1, kTarget), GcEventKind::Other},
        {Record(9, kTarget + 1), GcEventKind::Other},
        {Record(8, kTarget + 1), GcEventKind::Other},
        {Record(9, kTarget, other), GcEventKind::Other},
    };
    for (const Case& c : cases) EXPECT_EQ(ClassifyGcEvent(c.record, kTarget), c.expected);
}

TEST(BuildTraceProperties, RealTimeSessionNamedAfterTheStructure) {
    BYTE block[kTracePropertiesBytes];
    memset(block, 0xAB, sizeof(block));
    BuildTraceProperties(block);
    auto* p = reinterpret_cast<EVENT_TRACE_PROPERTIES*>(block);
    EXPECT_EQ(p->Wnode.BufferSize, 172u);
    EXPECT_EQ(p->Wnode.ClientContext, 1u);
    EXPECT_EQ(p->Wnode.Flags, 0x20000u);
    EXPECT_EQ(p->LogFileMode, 0x100u);
    EXPECT_EQ(p->LoggerNameOffset, 120u);
    EXPECT_EQ(p->LogFileNameOffset, 0u);
    EXPECT_EQ(p->BufferSize, 0u);
    EXPECT_STREQ(reinterpret_cast<const wchar_t*>(block + 120), L"Corvane_ETW_TraceSession");
    EXPECT_EQ(block[kTracePropertiesBytes - 1], 0);
}

TEST_F(GcSuspensionTest, ShortSuspensionGivesNoDump) {
    Deliver(9);
    Sleep(50);
    Deliver(8);
    Sleep(600);
    EXPECT_EQ(dumps_.Count(), 0u);
}

TEST_F(GcSuspensionTest, LongSuspensionGivesOneDumpAfterTheThreshold) {
    DWORD begin = GetTickCount();
    Deliver(9);
    Sleep(800);
    Deliver(8);
    FinishGcSuspensionTiming();
    ASSERT_EQ(dumps_.Count(), 1u);
    EXPECT_EQ(dumps_.Thresholds[0], 300);
    // Not before the threshold (the tick count has a granularity of ~16 ms).
    EXPECT_GE(dumps_.Ticks[0] - begin, 280u);
}

TEST_F(GcSuspensionTest, SuspensionStillRunningAtTheEndIsNotDumped) {
    Deliver(9);
    FinishGcSuspensionTiming();  // the trace thread ending
    Sleep(500);
    EXPECT_EQ(dumps_.Count(), 0u);
}

TEST_F(GcSuspensionTest, OtherProcessesAndEventsAreIgnored) {
    Deliver(9, kTarget + 1);
    Deliver(1);
    Sleep(500);
    EXPECT_EQ(dumps_.Count(), 0u);

    // An end of another process does not end the target's suspension.
    Deliver(9);
    Deliver(8, kTarget + 1);
    Sleep(500);
    Deliver(8);
    EXPECT_EQ(dumps_.Count(), 1u);

    // An end without a begin does nothing.
    Deliver(8);
    EXPECT_EQ(dumps_.Count(), 1u);
}

TEST_F(GcSuspensionTest, RepeatedSuspensionsAreTimedEachAlone) {
    for (int i = 0; i < 3; ++i) {
        Deliver(9);
        Sleep(20);
        Deliver(8);
    }
    Deliver(9);
    Sleep(500);
    Deliver(8);
    Sleep(400);
    EXPECT_EQ(dumps_.Count(), 1u);
}

namespace {

// Stand-ins for the ETW calls; every call is recorded.
struct FakeEtw {
    ULONG StartResult = ERROR_SUCCESS;
    ULONG EnableResult = ERROR_SUCCESS;
    bool OpenFails = false;
    int StartCalls = 0, EnableCalls = 0, StopCalls = 0, OpenCalls = 0, ProcessCalls = 0, CloseCalls = 0;
    std::vector<BYTE> Properties;
    std::wstring SessionName;
    GUID Provider = {};
    UCHAR Level = 0;
    ULONGLONG AnyKeyword = 0, AllKeyword = 0;
    ULONG TraceMode = 0;
    std::wstring LoggerName;
    PEVENT_RECORD_CALLBACK Callback = nullptr;
    PVOID Context = nullptr;
    TRACEHANDLE ClosedHandle = 0;
    TRACEHANDLE ProcessedHandle = 0;
    HANDLE Closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<EVENT_RECORD> Deliveries;  // delivered by ProcessTrace before it waits for the close
};
FakeEtw* g_Etw = nullptr;
constexpr TRACEHANDLE kSession = 0x5E55;
constexpr TRACEHANDLE kTrace = 0x7ACE;

ULONG WINAPI FakeStart(PTRACEHANDLE session, LPCWSTR name, PEVENT_TRACE_PROPERTIES properties) {
    ++g_Etw->StartCalls;
    g_Etw->SessionName = name;
    g_Etw->Properties.assign(reinterpret_cast<BYTE*>(properties),
                             reinterpret_cast<BYTE*>(properties) + properties->Wnode.BufferSize);
    if (g_Etw->StartResult == ERROR_SUCCESS) *session = kSession;
    return g_Etw->StartResult;
}

ULONG WINAPI FakeEnable(TRACEHANDLE session, LPCGUID provider, ULONG code, UCHAR level, ULONGLONG any,
                        ULONGLONG all, ULONG timeout, PENABLE_TRACE_PARAMETERS parameters) {
    ++g_Etw->EnableCalls;
    EXPECT_EQ(session, kSession);
    EXPECT_EQ(code, static_cast<ULONG>(EVENT_CONTROL_CODE_ENABLE_PROVIDER));
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(parameters, nullptr);
    g_Etw->Provider = *provider;
    g_Etw->Level = level;
    g_Etw->AnyKeyword = any;
    g_Etw->AllKeyword = all;
    return g_Etw->EnableResult;
}

ULONG WINAPI FakeControl(TRACEHANDLE session, LPCWSTR, PEVENT_TRACE_PROPERTIES, ULONG code) {
    EXPECT_EQ(session, kSession);
    EXPECT_EQ(code, static_cast<ULONG>(EVENT_TRACE_CONTROL_STOP));
    ++g_Etw->StopCalls;
    return ERROR_SUCCESS;
}

TRACEHANDLE WINAPI FakeOpen(PEVENT_TRACE_LOGFILEW logfile) {
    ++g_Etw->OpenCalls;
    g_Etw->TraceMode = logfile->ProcessTraceMode;
    g_Etw->LoggerName = logfile->LoggerName ? logfile->LoggerName : L"";
    g_Etw->Callback = logfile->EventRecordCallback;
    g_Etw->Context = logfile->Context;
    EXPECT_EQ(logfile->LogFileName, nullptr);
    return g_Etw->OpenFails ? INVALID_PROCESSTRACE_HANDLE : kTrace;
}

ULONG WINAPI FakeProcess(PTRACEHANDLE handles, ULONG count, LPFILETIME, LPFILETIME) {
    ++g_Etw->ProcessCalls;
    EXPECT_EQ(count, 1u);
    g_Etw->ProcessedHandle = handles[0];
    for (EVENT_RECORD record : g_Etw->Deliveries) {
        record.UserContext = g_Etw->Context;
        g_Etw->Callback(&record);
    }
    WaitForSingleObject(g_Etw->Closed, INFINITE);
    return ERROR_SUCCESS;
}

ULONG WINAPI FakeClose(TRACEHANDLE handle) {
    ++g_Etw->CloseCalls;
    g_Etw->ClosedHandle = handle;
    SetEvent(g_Etw->Closed);
    return ERROR_SUCCESS;
}

class EtwTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitializeConfiguration(config_);
        config_.GcSuspendThreshold = 200;
        saved_ = EtwApi();
        EtwApi() = EtwEntryPoints{FakeStart, FakeEnable, FakeControl, FakeOpen, FakeProcess, FakeClose};
        g_Etw = &fake_;
        ResetEtwMonitorState();
        savedPid_ = g_TargetPid;
        g_TargetPid = kTarget;
        g_Dumps = &dumps_;
        g_GcSuspensionDump = RecordDump;
    }
    void TearDown() override {
        EtwApi() = saved_;
        g_Etw = nullptr;
        ResetEtwMonitorState();
        g_TargetPid = savedPid_;
        g_GcSuspensionDump = RequestGcSuspensionDump;
        g_Dumps = nullptr;
        CloseHandle(fake_.Closed);
    }

    MonitorConfiguration config_;
    FakeEtw fake_;
    EtwEntryPoints saved_;
    DumpLog dumps_;
    DWORD savedPid_ = 0;
};

}  // namespace

TEST_F(EtwTraceTest, SetUpFailuresEndTheTraceThreadAndStopWhatWasStarted) {
    struct Case {
        const char* name;
        ULONG start;
        ULONG enable;
        bool openFails;
        int stops;
        int opens;
    } cases[] = {
        {"session not started", ERROR_ALREADY_EXISTS, ERROR_SUCCESS, false, 0, 0},
        {"provider not enabled", ERROR_SUCCESS, ERROR_ACCESS_DENIED, false, 1, 0},
        {"trace not opened", ERROR_SUCCESS, ERROR_SUCCESS, true, 1, 1},
    };
    for (const Case& c : cases) {
        fake_.StartCalls = fake_.EnableCalls = fake_.StopCalls = fake_.OpenCalls = fake_.ProcessCalls = 0;
        fake_.StartResult = c.start;
        fake_.EnableResult = c.enable;
        fake_.OpenFails = c.openFails;
        EXPECT_EQ(ETWTraceThread(&config_), 1u) << c.name;
        EXPECT_EQ(fake_.StartCalls, 1) << c.name;
        EXPECT_EQ(fake_.StopCalls, c.stops) << c.name;
        EXPECT_EQ(fake_.OpenCalls, c.opens) << c.name;
        EXPECT_EQ(fake_.ProcessCalls, 0) << c.name;
    }
}

TEST_F(EtwTraceTest, MonitorRunsTheTraceAndClosesItAtTheEnd) {
    // Events arrive through the trace: one long suspension of the target,
    // one of another process.
    fake_.Deliveries = {Record(9, kTarget + 7), Record(9, kTarget)};
    config_.DumpLimit = 1;
    HANDLE monitor = CreateThread(nullptr, 0, ETWThreadProc, &config_, 0, nullptr);
    ASSERT_NE(monitor, nullptr);
    // Wait for the timer of the target's suspension, then end the run.
    for (int i = 0; i < 100 && dumps_.Count() == 0; ++i) Sleep(20);
    config_.DumpCount = 1;
    ASSERT_EQ(WaitForSingleObject(monitor, 10000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeThread(monitor, &code);
    CloseHandle(monitor);
    EXPECT_EQ(code, 0u);

    EXPECT_EQ(dumps_.Count(), 1u);
    EXPECT_EQ(fake_.SessionName, L"Corvane_ETW_TraceSession");
    ASSERT_EQ(fake_.Properties.size(), kTracePropertiesBytes);
    EXPECT_TRUE(IsEqualGUID(fake_.Provider, kDotNetRuntimeProvider));
    EXPECT_EQ(fake_.Level, 5);
    EXPECT_EQ(fake_.AnyKeyword, 1u);
    EXPECT_EQ(fake_.AllKeyword, 0u);
    EXPECT_EQ(fake_.TraceMode, 0x10000100u);
    EXPECT_EQ(fake_.LoggerName, L"Corvane_ETW_TraceSession");
    EXPECT_EQ(fake_.Context, &config_);
    EXPECT_EQ(fake_.ProcessedHandle, kTrace);
    EXPECT_EQ(fake_.CloseCalls, 1);
    EXPECT_EQ(fake_.ClosedHandle, kTrace);
    EXPECT_EQ(fake_.StopCalls, 1);  // the trace thread stopped the session
}

TEST_F(EtwTraceTest, RunOverBeforeTheTraceOpensStillClosesIt) {
    config_.DumpLimit = 0;  // the monitor's first wait ends the run
    ASSERT_EQ(ETWThreadProc(&config_), 0u);
    EXPECT_EQ(fake_.CloseCalls, 1);
    EXPECT_EQ(fake_.StopCalls, 1);
}
