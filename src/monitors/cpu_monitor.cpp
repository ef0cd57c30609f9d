// CPUThreadProc and the CPU usage computation behind it.
#include "monitors/cpu_monitor.h"

#include <climits>
#include <cstring>
#include <cwchar>
#include <memory>

#include "diag/file_log.h"
#include "diag/output.h"
#include "dump/dump_request.h"
#include "dump/dump_trigger.h"
#include "monitors/monitor_threads.h"
#include "monitors/target_times.h"
#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/target_state.h"
#include "run/thread_name.h"

namespace {

// Set at the start of CPUThreadProc, before the first sample; the functions below take the query
// as a parameter instead of reading this pointer.
NtQuerySystemInformationFn g_NtQuerySystemInformation = nullptr;

// Copies the field out with memcpy, so the record needs no particular alignment. Nothing is
// checked here: the caller must know that offset + sizeof(T) lies inside the buffer.
template <typename T>
T ReadField(const BYTE* record, size_t offset) {
    T value;
    memcpy(&value, record + offset, sizeof(T));
    return value;
}

}  // namespace

LONGLONG SumProcessorTimes(const BYTE* buffer, size_t length) {
    LONGLONG total = 0;
    // The division drops a partial entry at the end: 100 bytes hold two entries of 48, and the
    // last 4 bytes are never read.
    size_t entries = length / kProcessorPerformanceEntryBytes;
    for (size_t i = 0; i < entries; ++i) {
        const BYTE* entry = buffer + i * kProcessorPerformanceEntryBytes;
        total += ReadField<LONGLONG>(entry, 8) + ReadField<LONGLONG>(entry, 16);
    }
    return total;
}

CpuProcessSample FindProcessSample(const BYTE* buffer, size_t size, DWORD processId) {
    CpuProcessSample sample;
    FindProcessSampleInto(buffer, size, processId, sample);
    return sample;
}

void FindProcessSampleInto(const BYTE* buffer, size_t size, DWORD processId, CpuProcessSample& sample) {
    sample.Found = false;
    sample.Time = 0;
    sample.Threads.clear();
    if (buffer == nullptr) return;
    const ULONG listSize = static_cast<ULONG>(size > ULONG_MAX ? ULONG_MAX : size);
    ULONG offset = 0;
    NtProcessRecord process;
    while (ReadProcessRecord(buffer, listSize, offset, process)) {
        if (static_cast<DWORD>(process.UniqueProcessId) == processId) {
            sample.Found = true;
            sample.Time = process.KernelTime + process.UserTime;
            NtThreadRecord thread;
            // A count beyond what the list holds stops at its end.
            for (ULONG i = 0; i < process.NumberOfThreads && ReadThreadRecord(buffer, listSize, offset, i, thread);
                 ++i) {
                CpuThreadSample t;
                t.ThreadId = static_cast<DWORD>(thread.ThreadId);
                t.Time = thread.KernelTime + thread.UserTime;
                sample.Threads.push_back(t);
            }
            return;
        }
        if (process.NextEntryOffset == 0 || offset + process.NextEntryOffset < offset) break;
        offset += process.NextEntryOffset;
    }
}

void UpdateThreadTable(std::vector<CpuThreadRecord>& table, const std::vector<CpuThreadSample>& threads) {
    // Mark and sweep: all records start as absent, those found in the sample are marked again, and
    // the rest are erased at the end. A thread first seen at 50 and then at 80 ends with
    // PreviousTime 50 and CurrentTime 80.
    for (CpuThreadRecord& r : table) r.Present = false;
    for (const CpuThreadSample& t : threads) {
        bool known = false;
        for (CpuThreadRecord& r : table) {
            if (r.ThreadId == t.ThreadId) {
                r.PreviousTime = r.CurrentTime;
                r.CurrentTime = t.Time;
                r.Present = true;
                r.SeenTwice = true;
                known = true;
                break;
            }
        }
        // A new record has SeenTwice false because its PreviousTime of 0 is only a placeholder.
        // HottestThread skips it until the next sample supplies a real interval.
        if (!known) table.push_back(CpuThreadRecord{t.ThreadId, 0, t.Time, true, false});
    }
    std::erase_if(table, [](const CpuThreadRecord& r) { return !r.Present; });
}

DWORD HottestThread(const std::vector<CpuThreadRecord>& table) {
    DWORD id = 0;
    LONGLONG best = 0;
    for (const CpuThreadRecord& r : table) {
        // Without this test, a thread that has just entered the table would compete with its whole
        // lifetime's processor time rather than with one interval's.
        if (!r.SeenTwice) continue;
        LONGLONG delta = r.CurrentTime - r.PreviousTime;
        if (delta > best) {
            best = delta;
            id = r.ThreadId;
        }
    }
    return id;
}

int CpuPercentage(LONGLONG systemTime, LONGLONG processTime, LONGLONG& previousSystemTime,
                  LONGLONG& previousProcessTime) {
    LONGLONG systemDelta = systemTime - previousSystemTime;
    LONGLONG processDelta = processTime - previousProcessTime;
    // Stored before the early return, so that the next sample is measured from this one even when
    // this one yields 0.
    previousSystemTime = systemTime;
    previousProcessTime = processTime;
    // Two samples within one tick of the system clock: nothing to divide by.
    if (systemDelta <= 0) return 0;
    // The two times come from separate queries, so the process delta can slightly exceed the
    // system delta; the clamp keeps the result within 0 to 100. With four processors over one
    // second, the system delta is 40,000,000 units, and a process delta of 10,000,000 gives 25.
    LONGLONG used = processDelta < 0 ? 0 : (processDelta < systemDelta ? processDelta : systemDelta);
    return static_cast<int>(used * 100 / systemDelta);
}

LONGLONG QueryProcessorTime(NtQuerySystemInformationFn query, DWORD processors, CpuSampleBuffers& buffers) {
    const ULONG perfBytes = processors * kProcessorPerformanceEntryBytes;
    const ULONG perfRoom = perfBytes ? perfBytes : 1;
    if (!buffers.Processors || buffers.ProcessorBytes != perfRoom) {
        buffers.Processors.reset(new BYTE[perfRoom]);
        buffers.ProcessorBytes = perfRoom;
    }
    memset(buffers.Processors.get(), 0, perfRoom);
    ULONG returned = 0;
    query(kProcessorPerformanceClass, buffers.Processors.get(), perfBytes, &returned);
    if (returned > perfBytes) returned = perfBytes;
    return SumProcessorTimes(buffers.Processors.get(), returned);
}

bool QueryTargetThreads(NtQuerySystemInformationFn query, DWORD processId, CpuSampleBuffers& buffers) {
    if (!QueryProcessListInto(query, buffers.List, buffers.ListBytes)) return false;
    FindProcessSampleInto(buffers.List.get(), buffers.ListBytes, processId, buffers.Sample);
    return buffers.Sample.Found;
}

std::vector<CpuThreadRecord>& CpuThreadTable() {
    static std::vector<CpuThreadRecord> table;
    return table;
}

bool CpuConditionMet(DWORD value, DWORD threshold, bool below) {
    return below ? value < threshold : value >= threshold;
}

// With `seconds` at 3, three met samples in a row give Qualifying, Qualifying, Trigger, and the
// count starts again at 0, so another trigger needs three more. One sample that is not met
// discards the progress.
CpuSampleStep StepCpuSample(DWORD& consecutive, bool met, int value, DWORD seconds, bool below) {
    wchar_t line[128] = {};
    if (met) {
        ++consecutive;
        // Copied because `consecutive` is cleared on a trigger, while the line and the returned
        // step still need the count reached.
        DWORD count = consecutive;
        bool trigger = consecutive >= seconds;
        _snwprintf(line, 128 - 1, L"CPU: %d%% %lds %s\n", value, static_cast<long>(count), trigger ? L"(Trigger)" : L"");
        if (trigger) consecutive = 0;
        return CpuSampleStep{trigger ? CpuSampleOutcome::Trigger : CpuSampleOutcome::Qualifying, count, line};
    }
    if (consecutive > 0) {
        consecutive = 0;
        // Names the side the value has returned to, hence "Above" in below mode.
        _snwprintf(line, 128 - 1, L"CPU: %3d%% %s\n", value, below ? L"Above" : L"Below");
        return CpuSampleStep{CpuSampleOutcome::Reset, 0, line};
    }
    return CpuSampleStep{CpuSampleOutcome::Silent, 0, std::wstring()};
}

bool PrimingNeedsProcessList(DWORD seconds) {
    return seconds <= 1;
}

bool ProcessListNeeded(const CpuSampleStep& step, DWORD seconds) {
    if (seconds <= 1) return true;
    return step.Outcome == CpuSampleOutcome::Trigger ||
           (step.Outcome == CpuSampleOutcome::Qualifying && step.Count == seconds - 1);
}

namespace {

// The target's time of a sample; false (and a time of 0) when it cannot be read.
bool ReadTargetTime(const CpuSampler& sampler, LONGLONG& time) {
    time = 0;
    if (sampler.ProcessTime(time)) return true;
    time = 0;
    return false;
}

void UpdateFromProcessList(const CpuSampler& sampler, std::vector<CpuThreadRecord>& table,
                           std::vector<CpuThreadSample>& threads) {
    threads.clear();
    if (sampler.TargetThreads(threads)) UpdateThreadTable(table, threads);
}

}  // namespace

void PrimeCpuMonitor(const CpuSampler& sampler, const CpuSettings& settings, CpuMonitorState& state,
                     std::vector<CpuThreadRecord>& table) {
    const LONGLONG systemTime = sampler.ProcessorTime();
    LONGLONG processTime = 0;
    const bool readable = ReadTargetTime(sampler, processTime);
    if (readable && PrimingNeedsProcessList(settings.Seconds)) {
        UpdateFromProcessList(sampler, table, state.Threads);
    }
    CpuPercentage(systemTime, processTime, state.PreviousSystemTime, state.PreviousProcessTime);
}

CpuSampleResult TakeCpuSample(const CpuSampler& sampler, const CpuSettings& settings, CpuMonitorState& state,
                              std::vector<CpuThreadRecord>& table) {
    const LONGLONG systemTime = sampler.ProcessorTime();
    LONGLONG processTime = 0;
    const bool readable = ReadTargetTime(sampler, processTime);
    const int value = CpuPercentage(systemTime, processTime, state.PreviousSystemTime, state.PreviousProcessTime) *
                      settings.Scale;
    const bool met = CpuConditionMet(static_cast<DWORD>(value), settings.Threshold, settings.Below);
    CpuSampleResult result{value, StepCpuSample(state.Consecutive, met, value, settings.Seconds, settings.Below), 0,
                           false};
    if (readable && ProcessListNeeded(result.Step, settings.Seconds)) {
        UpdateFromProcessList(sampler, table, state.Threads);
        result.ListTaken = true;
    }
    if (result.Step.Outcome == CpuSampleOutcome::Trigger) result.Hottest = HottestThread(table);
    return result;
}

void RunCpuMonitor(MonitorConfiguration& config, const CpuSampler& sampler, const CpuSettings& settings,
                   std::vector<CpuThreadRecord>& table, const MonitorPacing& pacing,
                   const std::function<void(DWORD hottest, int value)>& trigger) {
    CpuMonitorState state;
    PrimeCpuMonitor(sampler, settings, state, table);
    if (WaitForQuit(config, pacing.SampleMs) != WAIT_TIMEOUT) return;
    for (;;) {
        const CpuSampleResult sample = TakeCpuSample(sampler, settings, state, table);
        if (!sample.Step.Line.empty()) pmwprintf(false, true, L"%s", sample.Step.Line.c_str());
        if (sample.Step.Outcome == CpuSampleOutcome::Trigger) trigger(sample.Hottest, sample.Value);
        if (WaitForQuit(config, pacing.SampleMs) != WAIT_TIMEOUT) return;
    }
}

DWORD WINAPI CPUThreadProc(LPVOID parameter) {
    LogThreadEntry(":CPUThreadProc Enter");
    if (parameter == nullptr) return 0xFFFFFFFF;
    MonitorConfiguration& config = *static_cast<MonitorConfiguration*>(parameter);
    SetThreadName(L"Corvane CPU");

    g_NtQuerySystemInformation = ResolveNtQuerySystemInformation();
    if (g_NtQuerySystemInformation == nullptr) return 0xFFFFFFFF;

    const DWORD processors = config.SystemInfo.dwNumberOfProcessors;
    CpuSettings settings;
    settings.Threshold = config.CpuThreshold;
    settings.Below = config.CpuBelow;
    settings.Scale = config.CpuSingleCore ? static_cast<int>(processors) : 1;
    settings.Seconds = static_cast<DWORD>(config.ThresholdSeconds);

    // Kept for the monitor's life: a sample allocates nothing once the
    // process list has found its size.
    CpuSampleBuffers buffers;
    ThreadTimeSum threadTimes;
    const HANDLE target = TargetProcessOpen() ? g_TargetProcess : nullptr;
    // Where the platform answers for the caller instead of the target, the
    // target's threads are read one by one instead.
    const bool perThread = target != nullptr && ProcessTimesAreTheCallers(target);
    CpuSampler sampler;
    sampler.ProcessorTime = [&] { return QueryProcessorTime(g_NtQuerySystemInformation, processors, buffers); };
    sampler.ProcessTime = [&](LONGLONG& time) {
        if (target == nullptr) return false;
        return perThread ? ReadThreadTimeSum(target, threadTimes, time) : ReadProcessTimes(target, time);
    };
    sampler.TargetThreads = [&](std::vector<CpuThreadSample>& threads) {
        if (!QueryTargetThreads(g_NtQuerySystemInformation, g_TargetPid, buffers)) return false;
        threads = buffers.Sample.Threads;
        return true;
    };

    RunCpuMonitor(config, sampler, settings, CpuThreadTable(), MonitorPacing(), [&](DWORD hottest, int value) {
        CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
        TriggerCpu(request, config.CpuBelow, config.CpuSingleCore, hottest, value,
                   static_cast<int>(config.CpuThreshold), static_cast<int>(settings.Seconds));
        Release(request);
    });

    LogThreadEntry(":CPUThreadProc Exit");
    return 0;
}
