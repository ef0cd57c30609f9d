// The CPU monitor's computation: system-information buffers, the thread
// table, the hottest thread, the percentage and the consecutive count.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "monitors/cpu_monitor.h"

namespace {

// Builders for the two system-information buffers, in the 64-bit layouts.
void PutProcessorEntry(std::vector<BYTE>& buffer, LONGLONG idle, LONGLONG kernel, LONGLONG user) {
    size_t at = buffer.size();
    buffer.resize(at + kProcessorPerformanceEntryBytes, 0xCC);
    memcpy(&buffer[at + 0], &idle, 8);
    memcpy(&buffer[at + 8], &kernel, 8);
    memcpy(&buffer[at + 16], &user, 8);
}

struct FakeThread {
    ULONG_PTR Id;
    LONGLONG Kernel;
    LONGLONG User;
};

struct FakeProcess {
    ULONG_PTR Pid;
    LONGLONG Kernel;
    LONGLONG User;
    std::vector<FakeThread> Threads;
};

std::vector<BYTE> ProcessList(const std::vector<FakeProcess>& processes) {
    std::vector<BYTE> buffer;
    size_t previous = 0;
    for (size_t p = 0; p < processes.size(); ++p) {
        const FakeProcess& process = processes[p];
        size_t at = buffer.size();
        if (p > 0) {
            ULONG next = static_cast<ULONG>(at - previous);
            memcpy(&buffer[previous], &next, 4);
        }
        buffer.resize(at + kProcessThreadsOffset + process.Threads.size() * kThreadRecordBytes, 0);
        BYTE* record = &buffer[at];
        ULONG count = static_cast<ULONG>(process.Threads.size());
        memcpy(record + kProcessThreadCountOffset, &count, 4);
        memcpy(record + kProcessUserTimeOffset, &process.User, 8);
        memcpy(record + kProcessKernelTimeOffset, &process.Kernel, 8);
        memcpy(record + kProcessIdOffset, &process.Pid, 8);
        for (size_t t = 0; t < process.Threads.size(); ++t) {
            BYTE* thread = record + kProcessThreadsOffset + t * kThreadRecordBytes;
            memcpy(thread + kThreadKernelTimeOffset, &process.Threads[t].Kernel, 8);
            memcpy(thread + kThreadUserTimeOffset, &process.Threads[t].User, 8);
            memcpy(thread + kThreadIdOffset, &process.Threads[t].Id, 8);
        }
        previous = at;
    }
    return buffer;
}

// A stand-in for NtQuerySystemInformation serving prepared buffers.
struct FakeSystem {
    std::vector<BYTE> Processors;
    std::vector<BYTE> Processes;
    LONG ProcessStatus = 0;  // forced status of the process query, 0 = real behaviour
    int ProcessCalls = 0;
    std::vector<ULONG> ProcessLengths;
};
FakeSystem* g_Fake = nullptr;

LONG NTAPI FakeQuery(ULONG infoClass, PVOID buffer, ULONG length, PULONG returned) {
    if (infoClass == kProcessorPerformanceClass) {
        ULONG n = static_cast<ULONG>(g_Fake->Processors.size());
        if (n > length) n = length - length % kProcessorPerformanceEntryBytes;
        memcpy(buffer, g_Fake->Processors.data(), n);
        if (returned) *returned = n;
        return 0;
    }
    if (infoClass == kProcessInformationClass) {
        ++g_Fake->ProcessCalls;
        g_Fake->ProcessLengths.push_back(length);
        if (g_Fake->ProcessStatus != 0) return g_Fake->ProcessStatus;
        if (g_Fake->Processes.size() > length) return static_cast<LONG>(0xC0000004);
        memcpy(buffer, g_Fake->Processes.data(), g_Fake->Processes.size());
        if (returned) *returned = static_cast<ULONG>(g_Fake->Processes.size());
        return 0;
    }
    return static_cast<LONG>(0xC0000003);
}

}  // namespace

TEST(SumProcessorTimes, AddsKernelAndUserOfWholeEntries) {
    std::vector<BYTE> buffer;
    PutProcessorEntry(buffer, 999, 100, 20);
    PutProcessorEntry(buffer, 999, 300, 4);
    EXPECT_EQ(SumProcessorTimes(buffer.data(), buffer.size()), 424);
    // A partial entry at the end is not read.
    EXPECT_EQ(SumProcessorTimes(buffer.data(), buffer.size() - 1), 120);
    EXPECT_EQ(SumProcessorTimes(buffer.data(), 0), 0);
}

TEST(FindProcessSample, FindsTheTargetAndItsThreads) {
    std::vector<BYTE> list = ProcessList({
        {4, 1, 1, {{8, 1, 1}}},
        {0x100000000ull + 612, 50, 7, {{700, 10, 5}, {0x200000000ull + 704, 3, 4}}},
        {900, 2, 2, {}},
    });
    CpuProcessSample sample = FindProcessSample(list.data(), list.size(), 612);
    ASSERT_TRUE(sample.Found);
    EXPECT_EQ(sample.Time, 57);
    ASSERT_EQ(sample.Threads.size(), 2u);
    EXPECT_EQ(sample.Threads[0].ThreadId, 700u);
    EXPECT_EQ(sample.Threads[0].Time, 15);
    EXPECT_EQ(sample.Threads[1].ThreadId, 704u);  // low 32 bits of the id
    EXPECT_EQ(sample.Threads[1].Time, 7);

    EXPECT_TRUE(FindProcessSample(list.data(), list.size(), 900).Found);
    EXPECT_FALSE(FindProcessSample(list.data(), list.size(), 5).Found);
}

TEST(FindProcessSample, StaysInsideTheBuffer) {
    std::vector<BYTE> list = ProcessList({{4, 1, 1, {}}, {612, 50, 7, {{700, 10, 5}}}});
    // A next offset pointing past the end ends the walk.
    ULONG bogus = 0x7FFFFFF0;
    std::vector<BYTE> broken = list;
    memcpy(&broken[0], &bogus, 4);
    EXPECT_FALSE(FindProcessSample(broken.data(), broken.size(), 612).Found);

    // A thread count larger than what the buffer holds reads only what fits.
    std::vector<BYTE> many = ProcessList({{612, 50, 7, {{700, 10, 5}}}});
    ULONG count = 1000;
    memcpy(&many[kProcessThreadCountOffset], &count, 4);
    CpuProcessSample sample = FindProcessSample(many.data(), many.size(), 612);
    ASSERT_TRUE(sample.Found);
    EXPECT_EQ(sample.Threads.size(), 1u);

    EXPECT_FALSE(FindProcessSample(nullptr, 0, 612).Found);
}

TEST(UpdateThreadTable, KeepsOrderOfAppearanceAndDropsEndedThreads) {
    std::vector<CpuThreadRecord> table;
    UpdateThreadTable(table, {{10, 100}, {20, 200}});
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].PreviousTime, 0);
    EXPECT_EQ(table[0].CurrentTime, 100);

    UpdateThreadTable(table, {{30, 5}, {20, 260}});
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].ThreadId, 20u);
    EXPECT_EQ(table[0].PreviousTime, 200);
    EXPECT_EQ(table[0].CurrentTime, 260);
    EXPECT_TRUE(table[0].SeenTwice);
    EXPECT_EQ(table[1].ThreadId, 30u);
    EXPECT_EQ(table[1].PreviousTime, 0);
    EXPECT_FALSE(table[1].SeenTwice);

    UpdateThreadTable(table, {});
    EXPECT_TRUE(table.empty());
}

TEST(HottestThread, GreatestDeltaAmongThreadsSeenTwice) {
    struct Case {
        const char* name;
        std::vector<CpuThreadRecord> table;
        DWORD expected;
    } cases[] = {
        {"empty", {}, 0},
        {"largest delta", {{1, 100, 150, true, true}, {2, 100, 300, true, true}, {3, 100, 120, true, true}}, 2},
        {"tie keeps earlier", {{1, 100, 200, true, true}, {2, 500, 600, true, true}}, 1},
        {"new thread not eligible", {{1, 100, 110, true, true}, {2, 0, 9999, true, false}}, 1},
        {"no time when first seen", {{1, 100, 110, true, true}, {2, 0, 9999, true, true}}, 2},
        {"no positive delta", {{1, 100, 100, true, true}, {2, 100, 90, true, true}}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(HottestThread(c.table), c.expected) << c.name;
}

TEST(CpuPercentage, ShareOfTheSystemDelta) {
    struct Case {
        LONGLONG system, process, prevSystem, prevProcess;
        int expected;
    } cases[] = {
        {2000, 700, 1000, 200, 50},   // 500 of 1000
        {2000, 1999, 1000, 0, 100},   // process delta capped at the system delta
        {2000, 0, 1000, 500, 0},      // target gone: negative delta
        {1000, 600, 1000, 100, 0},    // no system time passed
        {4000, 333, 1000, 0, 11},     // truncating division
        {1000, 333, 0, 0, 33},
    };
    for (const Case& c : cases) {
        LONGLONG ps = c.prevSystem, pp = c.prevProcess;
        EXPECT_EQ(CpuPercentage(c.system, c.process, ps, pp), c.expected) << c.system << " " << c.process;
        EXPECT_EQ(ps, c.system);
        EXPECT_EQ(pp, c.process);
    }
}

TEST(ComputeCpuUsage, TwoSamplesGiveUsageAndHottestThread) {
    FakeSystem fake;
    g_Fake = &fake;
    std::vector<FakeProcess> processes(400, FakeProcess{1, 0, 0, {{2, 0, 0}}});
    processes.push_back({612, 0, 1000, {{700, 0, 600}, {704, 0, 400}}});
    fake.Processes = ProcessList(processes);
    ASSERT_GT(fake.Processes.size(), kProcessListInitialBytes);  // forces the buffer to grow
    PutProcessorEntry(fake.Processors, 0, 10000, 0);
    PutProcessorEntry(fake.Processors, 0, 10000, 0);

    std::vector<CpuThreadRecord> table;
    LONGLONG prevSystem = 0, prevProcess = 0;
    ComputeCpuUsage(FakeQuery, 612, 2, table, nullptr, prevSystem, prevProcess);
    EXPECT_EQ(prevSystem, 20000);
    EXPECT_EQ(prevProcess, 1000);
    ASSERT_EQ(fake.ProcessLengths.size(), 2u);
    EXPECT_EQ(fake.ProcessLengths[0], kProcessListInitialBytes);
    EXPECT_EQ(fake.ProcessLengths[1], kProcessListInitialBytes * 4);

    // One second later on both processors: thread 704 burnt 1500, 700 burnt 500.
    fake.Processes.clear();
    fake.Processors.clear();
    processes.back() = {612, 0, 3000, {{700, 0, 1100}, {704, 0, 1900}}};
    fake.Processes = ProcessList(processes);
    PutProcessorEntry(fake.Processors, 0, 15000, 0);
    PutProcessorEntry(fake.Processors, 0, 15000, 0);
    DWORD hottest = 0;
    EXPECT_EQ(ComputeCpuUsage(FakeQuery, 612, 2, table, &hottest, prevSystem, prevProcess), 20);
    EXPECT_EQ(hottest, 704u);
    g_Fake = nullptr;
}

// The monitor's samples with kept buffers: the same figures as fresh
// buffers give, and after the first sample has found the list's size each
// sample makes one process-list call at that size.
TEST(ComputeCpuUsage, KeptBuffersAskOnceASampleAtTheFoundSize) {
    FakeSystem fake;
    g_Fake = &fake;
    std::vector<FakeProcess> processes(400, FakeProcess{1, 0, 0, {{2, 0, 0}}});
    processes.push_back({612, 0, 1000, {{700, 0, 600}, {704, 0, 400}}});
    CpuSampleBuffers buffers;
    std::vector<CpuThreadRecord> table;
    LONGLONG prevSystem = 0, prevProcess = 0;
    const BYTE* list = nullptr;
    for (int sample = 0; sample < 4; ++sample) {
        processes.back().User = 1000 + 2000 * sample;
        processes.back().Threads[1].User = 400 + 1500 * sample;
        fake.Processes = ProcessList(processes);
        fake.Processors.clear();
        PutProcessorEntry(fake.Processors, 0, 10000 + 5000 * sample, 0);
        PutProcessorEntry(fake.Processors, 0, 10000 + 5000 * sample, 0);
        fake.ProcessLengths.clear();
        DWORD hottest = 0;
        const int value = ComputeCpuUsage(FakeQuery, 612, 2, table, &hottest, prevSystem, prevProcess, buffers);
        if (sample == 0) {
            EXPECT_EQ(fake.ProcessLengths.size(), 2u);
            list = buffers.List.get();
            continue;
        }
        EXPECT_EQ(value, 20) << sample;
        EXPECT_EQ(hottest, 704u) << sample;
        ASSERT_EQ(fake.ProcessLengths.size(), 1u) << sample;
        EXPECT_EQ(fake.ProcessLengths[0], kProcessListInitialBytes * 4) << sample;
        EXPECT_EQ(buffers.List.get(), list) << sample;
    }
    g_Fake = nullptr;
}

TEST(ComputeCpuUsage, FailingProcessQueryEndsWithoutAValue) {
    FakeSystem fake;
    fake.ProcessStatus = static_cast<LONG>(0xC0000005);  // not a length problem: do not grow forever
    g_Fake = &fake;
    PutProcessorEntry(fake.Processors, 0, 1000, 0);
    std::vector<CpuThreadRecord> table;
    LONGLONG prevSystem = 0, prevProcess = 0;
    DWORD hottest = 99;
    EXPECT_EQ(ComputeCpuUsage(FakeQuery, 612, 1, table, &hottest, prevSystem, prevProcess), 0);
    EXPECT_EQ(fake.ProcessCalls, 1);
    EXPECT_EQ(hottest, 0u);

    // A list that never fits stops growing at a sane size.
    fake.ProcessStatus = static_cast<LONG>(0xC0000004);
    fake.ProcessCalls = 0;
    ComputeCpuUsage(FakeQuery, 612, 1, table, nullptr, prevSystem, prevProcess);
    EXPECT_LT(fake.ProcessCalls, 10);
    g_Fake = nullptr;
}

namespace {

DWORD WINAPI BurnProc(LPVOID stop) {
    volatile unsigned x = 0;
    while (!*static_cast<volatile LONG*>(stop)) x = x + 1;
    return 0;
}

}  // namespace

// The real query of this platform: this process with one busy thread.
TEST(ComputeCpuUsage, RealSystemFindsTheBusyThread) {
    auto query = reinterpret_cast<NtQuerySystemInformationFn>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation"));
    ASSERT_NE(query, nullptr);
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    volatile LONG stop = 0;
    DWORD busyId = 0;
    HANDLE busy = CreateThread(nullptr, 0, BurnProc, const_cast<LONG*>(&stop), 0, &busyId);
    ASSERT_NE(busy, nullptr);

    std::vector<CpuThreadRecord> table;
    LONGLONG prevSystem = 0, prevProcess = 0;
    ComputeCpuUsage(query, GetCurrentProcessId(), info.dwNumberOfProcessors, table, nullptr, prevSystem,
                    prevProcess);
    Sleep(600);
    DWORD hottest = 0;
    int value = ComputeCpuUsage(query, GetCurrentProcessId(), info.dwNumberOfProcessors, table, &hottest,
                                prevSystem, prevProcess);
    InterlockedExchange(const_cast<LONG*>(&stop), 1);
    WaitForSingleObject(busy, INFINITE);
    CloseHandle(busy);

    EXPECT_EQ(hottest, busyId);
    EXPECT_GT(value, 0);
    EXPECT_LE(value, 100);
}

TEST(CpuConditionMet, AboveAndBelowModes) {
    EXPECT_TRUE(CpuConditionMet(80, 80, false));
    EXPECT_FALSE(CpuConditionMet(79, 80, false));
    EXPECT_TRUE(CpuConditionMet(4, 5, true));
    EXPECT_FALSE(CpuConditionMet(5, 5, true));
    EXPECT_TRUE(CpuConditionMet(800, 100, false));  // single-core scale can exceed 100
}

TEST(StepCpuSample, CountsConsecutiveSecondsAndResets) {
    DWORD count = 0;
    struct Step {
        bool met;
        int value;
        CpuSampleOutcome outcome;
        const wchar_t* line;
    } steps[] = {
        {true, 90, CpuSampleOutcome::Qualifying, L"CPU: 90% 1s \n"},
        {true, 90, CpuSampleOutcome::Qualifying, L"CPU: 90% 2s \n"},
        {true, 95, CpuSampleOutcome::Trigger, L"CPU: 95% 3s (Trigger)\n"},
        {true, 90, CpuSampleOutcome::Qualifying, L"CPU: 90% 1s \n"},  // counting starts again
        {false, 40, CpuSampleOutcome::Reset, L"CPU:  40% Below\n"},
        {false, 40, CpuSampleOutcome::Silent, L""},
    };
    for (const Step& s : steps) {
        CpuSampleStep step = StepCpuSample(count, s.met, s.value, 3, false);
        EXPECT_EQ(step.Outcome, s.outcome) << s.value;
        EXPECT_EQ(step.Line, s.line);
    }
    EXPECT_EQ(count, 0u);
}

TEST(StepCpuSample, BelowModeReportsAboveAndOneSecondTriggersAtOnce) {
    DWORD count = 0;
    EXPECT_EQ(StepCpuSample(count, true, 2, 5, true).Line, L"CPU: 2% 1s \n");
    EXPECT_EQ(StepCpuSample(count, false, 7, 5, true).Line, L"CPU:   7% Above\n");

    count = 0;
    CpuSampleStep step = StepCpuSample(count, true, 100, 1, false);
    EXPECT_EQ(step.Outcome, CpuSampleOutcome::Trigger);
    EXPECT_EQ(step.Line, L"CPU: 100% 1s (Trigger)\n");
    EXPECT_EQ(count, 0u);
}
