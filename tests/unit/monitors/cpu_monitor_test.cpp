// The CPU monitor's computation: system-information buffers, the thread
// table, the hottest thread, the percentage and the consecutive count.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../support/stdout_capture.h"
#include "monitors/cpu_monitor.h"
#include "monitors/target_times.h"
#include "run/configuration.h"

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

namespace {

// The platform's sampler as CPUThreadProc builds it, over the stand-in
// query: the processors' time, the target's time and its threads.
CpuSampler SamplerOver(NtQuerySystemInformationFn query, DWORD processId, DWORD processors,
                       CpuSampleBuffers& buffers, const LONGLONG& processTime) {
    CpuSampler sampler;
    sampler.ProcessorTime = [=, &buffers] { return QueryProcessorTime(query, processors, buffers); };
    sampler.ProcessTime = [&processTime](LONGLONG& time) {
        time = processTime;
        return true;
    };
    sampler.TargetThreads = [=, &buffers](std::vector<CpuThreadSample>& threads) {
        if (!QueryTargetThreads(query, processId, buffers)) return false;
        threads = buffers.Sample.Threads;
        return true;
    };
    return sampler;
}

}  // namespace

TEST(CpuSampler, TwoSamplesGiveUsageAndHottestThread) {
    FakeSystem fake;
    g_Fake = &fake;
    std::vector<FakeProcess> processes(400, FakeProcess{1, 0, 0, {{2, 0, 0}}});
    processes.push_back({612, 0, 1000, {{700, 0, 600}, {704, 0, 400}}});
    fake.Processes = ProcessList(processes);
    ASSERT_GT(fake.Processes.size(), kProcessListInitialBytes);  // forces the buffer to grow
    PutProcessorEntry(fake.Processors, 0, 10000, 0);
    PutProcessorEntry(fake.Processors, 0, 10000, 0);

    CpuSampleBuffers buffers;
    LONGLONG processTime = 1000;
    const CpuSampler sampler = SamplerOver(FakeQuery, 612, 2, buffers, processTime);
    CpuSettings settings;
    settings.Threshold = 20;
    settings.Seconds = 1;
    CpuMonitorState state;
    std::vector<CpuThreadRecord> table;
    PrimeCpuMonitor(sampler, settings, state, table);
    EXPECT_EQ(state.PreviousSystemTime, 20000);
    EXPECT_EQ(state.PreviousProcessTime, 1000);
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
    processTime = 3000;
    const CpuSampleResult sample = TakeCpuSample(sampler, settings, state, table);
    EXPECT_EQ(sample.Value, 20);
    EXPECT_EQ(sample.Step.Outcome, CpuSampleOutcome::Trigger);
    EXPECT_EQ(sample.Hottest, 704u);
    g_Fake = nullptr;
}

// The monitor's queries with kept buffers: after the first list has found
// its size each list is one call at that size, into the same buffer.
TEST(QueryTargetThreads, KeptBuffersAskOnceAtTheFoundSize) {
    FakeSystem fake;
    g_Fake = &fake;
    std::vector<FakeProcess> processes(400, FakeProcess{1, 0, 0, {{2, 0, 0}}});
    processes.push_back({612, 0, 1000, {{700, 0, 600}, {704, 0, 400}}});
    CpuSampleBuffers buffers;
    const BYTE* list = nullptr;
    for (int sample = 0; sample < 4; ++sample) {
        processes.back().Threads[1].User = 400 + 1500 * sample;
        fake.Processes = ProcessList(processes);
        fake.Processors.clear();
        PutProcessorEntry(fake.Processors, 0, 10000 + 5000 * sample, 0);
        PutProcessorEntry(fake.Processors, 0, 10000 + 5000 * sample, 0);
        fake.ProcessLengths.clear();
        EXPECT_EQ(QueryProcessorTime(FakeQuery, 2, buffers), 2 * (10000 + 5000 * sample));
        ASSERT_TRUE(QueryTargetThreads(FakeQuery, 612, buffers));
        ASSERT_EQ(buffers.Sample.Threads.size(), 2u);
        EXPECT_EQ(buffers.Sample.Threads[1].Time, 400 + 1500 * sample);
        if (sample == 0) {
            EXPECT_EQ(fake.ProcessLengths.size(), 2u);
            list = buffers.List.get();
            continue;
        }
        ASSERT_EQ(fake.ProcessLengths.size(), 1u) << sample;
        EXPECT_EQ(fake.ProcessLengths[0], kProcessListInitialBytes * 4) << sample;
        EXPECT_EQ(buffers.List.get(), list) << sample;
    }
    EXPECT_FALSE(QueryTargetThreads(FakeQuery, 5, buffers));  // not in the list
    g_Fake = nullptr;
}

TEST(QueryTargetThreads, FailingProcessQueryEndsWithoutThreads) {
    FakeSystem fake;
    fake.ProcessStatus = static_cast<LONG>(0xC0000005);  // not a length problem: do not grow forever
    g_Fake = &fake;
    CpuSampleBuffers buffers;
    EXPECT_FALSE(QueryTargetThreads(FakeQuery, 612, buffers));
    EXPECT_EQ(fake.ProcessCalls, 1);

    // A list that never fits stops growing at a sane size.
    fake.ProcessStatus = static_cast<LONG>(0xC0000004);
    fake.ProcessCalls = 0;
    CpuSampleBuffers fresh;
    EXPECT_FALSE(QueryTargetThreads(FakeQuery, 612, fresh));
    EXPECT_LT(fake.ProcessCalls, 10);
    g_Fake = nullptr;
}

namespace {

DWORD WINAPI BurnProc(LPVOID stop) {
    volatile unsigned x = 0;
    while (!*static_cast<volatile LONG*>(stop)) x = x + 1;
    return 0;
}

LONGLONG ThreadTime(HANDLE thread) {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) return -1;
    ULARGE_INTEGER k{{kernel.dwLowDateTime, kernel.dwHighDateTime}};
    ULARGE_INTEGER u{{user.dwLowDateTime, user.dwHighDateTime}};
    return static_cast<LONGLONG>(k.QuadPart + u.QuadPart);
}

// A thread of this process that burns a processor until it is dropped.
struct BusyThread {
    volatile LONG Stop = 0;
    DWORD Id = 0;
    HANDLE Handle = nullptr;
    BusyThread() { Handle = CreateThread(nullptr, 0, BurnProc, const_cast<LONG*>(&Stop), 0, &Id); }
    ~BusyThread() {
        InterlockedExchange(const_cast<LONG*>(&Stop), 1);
        if (Handle != nullptr) {
            WaitForSingleObject(Handle, INFINITE);
            CloseHandle(Handle);
        }
    }
    // Until it has used `time` more than `since` (the clock of thread times
    // moves in ticks of 10 to 16 ms); false after several seconds.
    bool WaitForTime(LONGLONG since, LONGLONG time) const {
        for (int i = 0; i < 5000; ++i) {
            if (ThreadTime(Handle) >= since + time) return true;
            Sleep(1);
        }
        return false;
    }
};

}  // namespace

// The real queries of this platform: this process with one busy thread.
TEST(CpuSampler, RealSystemFindsTheBusyThread) {
    auto query = reinterpret_cast<NtQuerySystemInformationFn>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation"));
    ASSERT_NE(query, nullptr);
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    BusyThread busy;
    ASSERT_NE(busy.Handle, nullptr);
    // Running, so that the priming sample's list holds it.
    ASSERT_TRUE(busy.WaitForTime(0, 1));

    CpuSampleBuffers buffers;
    CpuSampler sampler;
    sampler.ProcessorTime = [&] { return QueryProcessorTime(query, info.dwNumberOfProcessors, buffers); };
    sampler.ProcessTime = [](LONGLONG& time) { return ReadProcessTimes(GetCurrentProcess(), time); };
    sampler.TargetThreads = [&](std::vector<CpuThreadSample>& threads) {
        if (!QueryTargetThreads(query, GetCurrentProcessId(), buffers)) return false;
        threads = buffers.Sample.Threads;
        return true;
    };
    CpuSettings settings;
    settings.Threshold = 1000;  // never met: the sample only measures
    settings.Seconds = 1;
    CpuMonitorState state;
    std::vector<CpuThreadRecord> table;
    PrimeCpuMonitor(sampler, settings, state, table);
    ASSERT_TRUE(busy.WaitForTime(ThreadTime(busy.Handle), 50 * 10000));
    const CpuSampleResult sample = TakeCpuSample(sampler, settings, state, table);
    EXPECT_TRUE(sample.ListTaken);
    EXPECT_GT(sample.Value, 0);
    EXPECT_LE(sample.Value, 100);
    EXPECT_EQ(HottestThread(table), busy.Id);
}

// The sum of this process's threads' times: it grows with the busy thread
// and agrees with the process's own time, and it is the same reading that
// the target's times get where the platform answers for the caller.
TEST(ReadThreadTimeSum, SumsThisProcessesThreads) {
    EXPECT_FALSE(ProcessTimesAreTheCallers(GetCurrentProcess()));
    BusyThread busy;
    ASSERT_NE(busy.Handle, nullptr);
    ThreadTimeSum sum;
    LONGLONG first = 0;
    ASSERT_TRUE(ReadThreadTimeSum(GetCurrentProcess(), sum, first));
    bool seen = false;
    for (const ThreadTimeSum::Thread& t : sum.Threads) seen = seen || t.ThreadId == busy.Id;
    EXPECT_TRUE(seen);
    ASSERT_TRUE(busy.WaitForTime(ThreadTime(busy.Handle), 50 * 10000));
    LONGLONG second = 0;
    ASSERT_TRUE(ReadThreadTimeSum(GetCurrentProcess(), sum, second));
    EXPECT_GE(second - first, 50 * 10000);
    LONGLONG process = 0;
    ASSERT_TRUE(ReadProcessTimes(GetCurrentProcess(), process));
    EXPECT_GE(process + 20 * 10000, second);  // within a tick of the clock or two
    EXPECT_FALSE(ReadThreadTimeSum(nullptr, sum, second));
}

TEST(CompleteThreadReading, EndedThreadsKeepTheirLastTime) {
    ThreadTimeSum sum;
    sum.Reading = {{1, 100}, {2, 50}};
    EXPECT_EQ(CompleteThreadReading(sum), 150);
    sum.Reading = {{2, 80}, {3, 5}};  // 1 ended at 100
    EXPECT_EQ(CompleteThreadReading(sum), 185);
    sum.Reading = {{2, 10}, {3, 7}};  // id 2 now names a new thread: the old one ended at 80
    EXPECT_EQ(CompleteThreadReading(sum), 197);
    sum.Reading = {};
    EXPECT_EQ(CompleteThreadReading(sum), 197);  // all gone: the sum stays
}

TEST(ProcessListNeeded, OnlyWhereTheHottestThreadCanBeAskedFor) {
    const auto step = [](CpuSampleOutcome outcome, DWORD count) { return CpuSampleStep{outcome, count, L""}; };
    struct Case {
        DWORD seconds;
        CpuSampleStep step;
        bool needed;
    } cases[] = {
        {1, step(CpuSampleOutcome::Silent, 0), true},  // any sample may trigger
        {1, step(CpuSampleOutcome::Trigger, 1), true},
        {0, step(CpuSampleOutcome::Silent, 0), true},
        {2, step(CpuSampleOutcome::Silent, 0), false},
        {2, step(CpuSampleOutcome::Qualifying, 1), true},
        {2, step(CpuSampleOutcome::Trigger, 2), true},
        {2, step(CpuSampleOutcome::Reset, 0), false},
        {5, step(CpuSampleOutcome::Qualifying, 3), false},
        {5, step(CpuSampleOutcome::Qualifying, 4), true},
        {5, step(CpuSampleOutcome::Trigger, 5), true},
        {5, step(CpuSampleOutcome::Reset, 0), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProcessListNeeded(c.step, c.seconds), c.needed)
            << c.seconds << " " << static_cast<int>(c.step.Outcome) << " " << c.step.Count;
    }
    EXPECT_TRUE(PrimingNeedsProcessList(1));
    EXPECT_FALSE(PrimingNeedsProcessList(2));
}

namespace {

// One scripted sample: the time the processors and the target used since
// the one before (-1: the target's time cannot be read), and the target's
// threads with their total times.
struct ScriptedSample {
    LONGLONG System;
    LONGLONG Process;
    std::vector<CpuThreadSample> Threads;
};

// A sampler that plays a script, one entry per sample (the priming one
// first), and notes which samples asked for the process list.
struct ScriptedSampler {
    std::vector<ScriptedSample> Script;
    size_t Next = 0;  // the sample being taken
    LONGLONG System = 0;
    LONGLONG Process = 0;
    std::vector<size_t> Listed;

    CpuSampler Sampler() {
        CpuSampler sampler;
        sampler.ProcessorTime = [this] {
            System += Script[Next].System;
            return System;
        };
        sampler.ProcessTime = [this](LONGLONG& time) {
            const ScriptedSample& s = Script[Next];
            if (s.Process < 0) return false;
            Process += s.Process;
            time = Process;
            return true;
        };
        sampler.TargetThreads = [this](std::vector<CpuThreadSample>& threads) {
            Listed.push_back(Next);
            threads = Script[Next].Threads;
            return true;
        };
        return sampler;
    }
};

// What the monitor named when every sample asked for the process list: the
// thread table after each sample, and the hottest thread at the trigger.
DWORD HottestWithEverySample(const std::vector<ScriptedSample>& script, size_t trigger) {
    std::vector<CpuThreadRecord> table;
    for (size_t i = 0; i <= trigger; ++i) UpdateThreadTable(table, script[i].Threads);
    return HottestThread(table);
}

}  // namespace

// -s 5 over a target at 90 %: the trigger comes on the fifth qualifying
// sample and names the thread that used the most in the interval before
// it, as when every sample read the list, which only samples 4 and 5 of a
// run of qualifying samples ask for. A run broken after four samples leaves
// the table of its fourth sample behind, which the next run's fourth
// sample replaces.
TEST(TakeCpuSample, ProcessListOnlyForTheSamplesThatNameTheHottestThread) {
    std::vector<ScriptedSample> script = {
        {1000, 900, {{10, 0}, {20, 0}}},                        // priming
        {1000, 900, {{10, 900}, {20, 0}}},                      // 1s
        {1000, 900, {{10, 1800}, {20, 0}}},                     // 2s
        {1000, 900, {{10, 2700}, {20, 0}}},                     // 3s
        {1000, 900, {{10, 3600}, {20, 0}}},                     // 4s: listed
        {1000, 100, {{10, 3700}, {20, 0}}},                     // Below
        {1000, 900, {{10, 4000}, {20, 600}}},                   // 1s
        {1000, 900, {{10, 4100}, {20, 1400}}},                  // 2s
        {1000, 900, {{10, 4200}, {20, 2200}, {30, 50}}},        // 3s: 30 starts
        {1000, 900, {{10, 4300}, {20, 3000}, {30, 100}}},       // 4s: listed
        {1000, 900, {{10, 4900}, {20, 3100}, {30, 300}, {40, 9000}}},  // 5s (Trigger): listed
    };
    ScriptedSampler scripted{script};
    const CpuSampler sampler = scripted.Sampler();
    CpuSettings settings;
    settings.Threshold = 50;
    settings.Seconds = 5;
    CpuMonitorState state;
    std::vector<CpuThreadRecord> table;
    PrimeCpuMonitor(sampler, settings, state, table);
    std::vector<std::wstring> lines;
    CpuSampleResult last{};
    for (scripted.Next = 1; scripted.Next < script.size(); ++scripted.Next) {
        last = TakeCpuSample(sampler, settings, state, table);
        if (!last.Step.Line.empty()) lines.push_back(last.Step.Line);
        if (scripted.Next < script.size() - 1) {
            EXPECT_NE(last.Step.Outcome, CpuSampleOutcome::Trigger) << scripted.Next;
        }
    }
    EXPECT_EQ(scripted.Listed, (std::vector<size_t>{4, 9, 10}));
    EXPECT_EQ(lines, (std::vector<std::wstring>{L"CPU: 90% 1s \n", L"CPU: 90% 2s \n", L"CPU: 90% 3s \n",
                                                L"CPU: 90% 4s \n", L"CPU:  10% Below\n", L"CPU: 90% 1s \n",
                                                L"CPU: 90% 2s \n", L"CPU: 90% 3s \n", L"CPU: 90% 4s \n",
                                                L"CPU: 90% 5s (Trigger)\n"}));
    EXPECT_EQ(last.Step.Outcome, CpuSampleOutcome::Trigger);
    EXPECT_EQ(last.Value, 90);
    // 10 used 600 in the last interval, 20 only 100; 40 is new and not eligible.
    EXPECT_EQ(last.Hottest, 10u);
    EXPECT_EQ(last.Hottest, HottestWithEverySample(script, script.size() - 1));
}

// With -s 1 every sample may trigger: each one, the priming one too, reads
// the list, and a thread seen first in the priming sample is eligible at
// the first trigger.
TEST(TakeCpuSample, OneSecondReadsTheListEverySample) {
    std::vector<ScriptedSample> script = {
        {1000, 0, {{10, 0}, {20, 0}}},
        {1000, 300, {{10, 100}, {20, 200}}},
        {1000, 10, {{10, 105}, {20, 205}}},
        {1000, 400, {{10, 505}, {20, 205}}},
    };
    ScriptedSampler scripted{script};
    const CpuSampler sampler = scripted.Sampler();
    CpuSettings settings;
    settings.Threshold = 20;
    settings.Seconds = 1;
    CpuMonitorState state;
    std::vector<CpuThreadRecord> table;
    PrimeCpuMonitor(sampler, settings, state, table);
    std::vector<DWORD> hottest;
    for (scripted.Next = 1; scripted.Next < script.size(); ++scripted.Next) {
        const CpuSampleResult sample = TakeCpuSample(sampler, settings, state, table);
        if (sample.Step.Outcome == CpuSampleOutcome::Trigger) {
            hottest.push_back(sample.Hottest);
            EXPECT_EQ(sample.Hottest, HottestWithEverySample(script, scripted.Next)) << scripted.Next;
        }
    }
    EXPECT_EQ(scripted.Listed, (std::vector<size_t>{0, 1, 2, 3}));
    EXPECT_EQ(hottest, (std::vector<DWORD>{20, 10}));
}

// A sample whose target time cannot be read counts the time as 0: a value
// of 0 (the delta is negative), no list, the thread table as it was; the
// next readable sample measures from 0 and is capped at the whole system.
TEST(TakeCpuSample, UnreadableTargetTimeCountsAsZero) {
    std::vector<ScriptedSample> script = {
        {1000, 1500, {{10, 500}}},
        {1000, -1, {{10, 900}}},
        {1000, 100, {{10, 1000}}},
    };
    ScriptedSampler scripted{script};
    const CpuSampler sampler = scripted.Sampler();
    CpuSettings settings;
    settings.Threshold = 50;
    settings.Seconds = 1;
    CpuMonitorState state;
    std::vector<CpuThreadRecord> table;
    PrimeCpuMonitor(sampler, settings, state, table);
    scripted.Next = 1;
    CpuSampleResult sample = TakeCpuSample(sampler, settings, state, table);
    EXPECT_EQ(sample.Value, 0);
    EXPECT_FALSE(sample.ListTaken);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].CurrentTime, 500);
    EXPECT_EQ(state.PreviousProcessTime, 0);
    scripted.Next = 2;
    sample = TakeCpuSample(sampler, settings, state, table);
    EXPECT_EQ(sample.Value, 100);
    EXPECT_EQ(sample.Hottest, 10u);
}

// The monitor's loop with a short sample period: the priming sample, one
// line per sample, the trigger with the hottest thread and the value, and
// the end of the run at the next wait once the dump count is reached.
TEST(RunCpuMonitor, PrintsEachSampleAndTriggersWithTheHottestThread) {
    MonitorConfiguration config;
    InitializeConfiguration(config);
    config.DumpLimit = 1;
    std::vector<ScriptedSample> script = {
        {1000, 0, {{10, 0}, {20, 0}}},
        {1000, 700, {{10, 400}, {20, 300}}},
        {1000, 700, {{10, 500}, {20, 900}}},
        {1000, 700, {{10, 600}, {20, 1500}}},
    };
    ScriptedSampler scripted{script};
    CpuSampler sampler = scripted.Sampler();
    const auto playTime = sampler.ProcessorTime;
    bool primed = false;
    sampler.ProcessorTime = [&] {
        if (primed) ++scripted.Next;  // each sample after the priming one moves on
        primed = true;
        return playTime();
    };
    CpuSettings settings;
    settings.Threshold = 50;
    settings.Seconds = 3;
    MonitorPacing pacing;
    pacing.SampleMs = 1;
    pacing.SecondMs = 1;
    std::vector<std::pair<DWORD, int>> triggers;
    std::vector<CpuThreadRecord> table;
    StdoutCapture capture;
    RunCpuMonitor(config, sampler, settings, table, pacing, [&](DWORD hottest, int value) {
        triggers.emplace_back(hottest, value);
        InterlockedExchange(&config.DumpCount, config.DumpLimit);
    });
    const std::wstring out = capture.Finish();
    ASSERT_EQ(triggers.size(), 1u);
    EXPECT_EQ(triggers[0], std::make_pair(DWORD{20}, 70));
    EXPECT_EQ(scripted.Next, 3u);
    EXPECT_EQ(scripted.Listed, (std::vector<size_t>{2, 3}));
    const size_t one = out.find(L"]CPU: 70% 1s \n"), two = out.find(L"]CPU: 70% 2s \n"),
                 three = out.find(L"]CPU: 70% 3s (Trigger)\n");
    EXPECT_NE(one, std::wstring::npos) << out;
    EXPECT_LT(one, two) << out;
    EXPECT_LT(two, three) << out;
    EXPECT_NE(three, std::wstring::npos) << out;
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
