// The CPU monitor: once a second, the share of processor time the target
// used since the previous sample (of all processors, or of one with -u), and
// a dump after -s consecutive samples at or above (-c) or below (-cl) the
// threshold, naming the hottest thread of the last interval. A sample reads
// the processors' times and the target's own time; the system's process
// list, which only the hottest thread needs, is read only by the samples
// that can name it. CPUThreadProc itself is declared in monitor_threads.h;
// the pieces here are its logic, kept apart from the platform so that tests
// can feed it their own samples.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "monitors/pause.h"
#include "platform/process_list.h"

struct MonitorConfiguration;

constexpr ULONG kProcessorPerformanceClass = 8;
constexpr ULONG kProcessorPerformanceEntryBytes = 48;

// Offsets of the process and thread records that only the monitor reads
// (the shared ones are in process_list.h), taken from the typed records
// whose layouts process_list.h checks for both bitnesses.
constexpr size_t kProcessThreadCountOffset = offsetof(NtProcessRecord, NumberOfThreads);
constexpr size_t kProcessUserTimeOffset = offsetof(NtProcessRecord, UserTime);
constexpr size_t kProcessKernelTimeOffset = offsetof(NtProcessRecord, KernelTime);
constexpr size_t kThreadKernelTimeOffset = offsetof(NtThreadRecord, KernelTime);
constexpr size_t kThreadUserTimeOffset = offsetof(NtThreadRecord, UserTime);
constexpr size_t kProcessThreadsOffset = sizeof(NtProcessRecord);
constexpr size_t kThreadRecordBytes = sizeof(NtThreadRecord);
constexpr size_t kThreadIdOffset = offsetof(NtThreadRecord, ThreadId);

// One thread of the target as the monitor remembers it; times are
// 100-nanosecond units, PreviousTime is 0 until it has been seen twice.
// SeenTwice tells the two apart from a thread that had used no time at all
// when it was first seen.
struct CpuThreadRecord {
    DWORD ThreadId;
    LONGLONG PreviousTime;
    LONGLONG CurrentTime;
    bool Present;
    bool SeenTwice;
};

// A thread's total time (kernel + user) in one sample.
struct CpuThreadSample {
    DWORD ThreadId;
    LONGLONG Time;
};

// The target's entry of one process-list sample.
struct CpuProcessSample {
    bool Found = false;
    LONGLONG Time = 0;  // kernel + user
    std::vector<CpuThreadSample> Threads;
};

// Sum of kernel + user time over the processor-performance entries that fit
// in `length` bytes (kernel time includes idle time).
LONGLONG SumProcessorTimes(const BYTE* buffer, size_t length);

// Walks the process records of a process-list buffer of `size` bytes and
// returns the record of `processId`. Records that point outside the buffer
// end the walk; thread records that do not fit are left out.
CpuProcessSample FindProcessSample(const BYTE* buffer, size_t size, DWORD processId);

// Applies one sample to the thread table: known threads move their current
// time to previous, new ones are appended, threads not in the sample are
// removed.
void UpdateThreadTable(std::vector<CpuThreadRecord>& table, const std::vector<CpuThreadSample>& threads);

// The thread with the greatest positive time delta among those seen at least
// twice; ties keep the earlier record; 0 when none qualifies.
DWORD HottestThread(const std::vector<CpuThreadRecord>& table);

// Percentage of the system time delta that the process delta represents.
// Stores the new times as the previous ones. A negative process delta counts
// as 0; a system delta of 0 or less gives 0.
int CpuPercentage(LONGLONG systemTime, LONGLONG processTime, LONGLONG& previousSystemTime,
                  LONGLONG& previousProcessTime);

// At or above the threshold (above mode) or below it (below mode), unsigned.
bool CpuConditionMet(DWORD value, DWORD threshold, bool below);

// What a sample does to the consecutive count, and the line it prints.
enum class CpuSampleOutcome {
    Silent,      // not met, count was 0
    Qualifying,  // met, count below the seconds count
    Trigger,     // met, count reached the seconds count: dump
    Reset,       // not met after qualifying samples
};

struct CpuSampleStep {
    CpuSampleOutcome Outcome;
    DWORD Count;       // the count printed on a qualifying or trigger line
    std::wstring Line;  // status line, empty when silent
};

// Advances the consecutive count by one sample (it is 0 again after a
// trigger or a reset) and composes the status line.
CpuSampleStep StepCpuSample(DWORD& consecutive, bool met, int value, DWORD seconds, bool below);

// The buffers of the two system-information queries, kept from sample to
// sample so that a sample reuses the buffers of the one before.
struct CpuSampleBuffers {
    std::unique_ptr<BYTE[]> Processors;  // the processor-performance entries
    ULONG ProcessorBytes = 0;
    std::unique_ptr<BYTE[]> List;  // the process list
    ULONG ListBytes = 0;
    CpuProcessSample Sample;  // the target's entry, its thread vector reused
};

// FindProcessSample into `sample`, keeping the capacity of its thread vector.
void FindProcessSampleInto(const BYTE* buffer, size_t size, DWORD processId, CpuProcessSample& sample);

// The processors' time: the processor-performance query through `query`
// for `processors` entries, summed.
LONGLONG QueryProcessorTime(NtQuerySystemInformationFn query, DWORD processors, CpuSampleBuffers& buffers);

// The target's entry of the process list through `query`, in
// `buffers.Sample`. False when the list cannot be read or the target is not
// in it.
bool QueryTargetThreads(NtQuerySystemInformationFn query, DWORD processId, CpuSampleBuffers& buffers);

// What a CPU sample reads: the processors' time, the target's time (false
// when it cannot be read) and the target's threads from the process list
// (false when the list cannot be read or the target is not in it).
// CPUThreadProc hands in the platform's; tests hand in their own.
struct CpuSampler {
    std::function<LONGLONG()> ProcessorTime;
    std::function<bool(LONGLONG& time)> ProcessTime;
    std::function<bool(std::vector<CpuThreadSample>& threads)> TargetThreads;
};

// The monitor's settings, from the configuration record.
struct CpuSettings {
    DWORD Threshold = 0;
    bool Below = false;
    int Scale = 1;     // processors with -u, else 1
    DWORD Seconds = 0;  // -s
};

// What the monitor carries from sample to sample besides the thread table.
struct CpuMonitorState {
    DWORD Consecutive = 0;
    LONGLONG PreviousSystemTime = 0;
    LONGLONG PreviousProcessTime = 0;
    std::vector<CpuThreadSample> Threads;  // the last list's threads, the vector reused
};

// The process list feeds only the hottest thread, named by a triggering
// sample, which needs the thread times of the sample before it. With a
// seconds count of 1 (or 0) every sample may trigger, so every sample asks,
// the priming one too; otherwise the sample at which the count reaches
// seconds - 1 and the triggering one.
bool PrimingNeedsProcessList(DWORD seconds);
bool ProcessListNeeded(const CpuSampleStep& step, DWORD seconds);

// The priming sample: fills the previous times (and, when the list is
// needed, the thread table).
void PrimeCpuMonitor(const CpuSampler& sampler, const CpuSettings& settings, CpuMonitorState& state,
                     std::vector<CpuThreadRecord>& table);

struct CpuSampleResult {
    int Value;           // scaled
    CpuSampleStep Step;  // outcome and status line
    DWORD Hottest;       // on a trigger, the hottest thread (0: none)
    bool ListTaken;      // the sample asked for the process list
};

// One sample: the percentage of the target's time over the processors'
// time since the last sample, the consecutive count and its line, the
// process list when its result can be needed, and the hottest thread on a
// trigger. A target whose time cannot be read counts with a time of 0 and
// leaves the thread table as it is.
CpuSampleResult TakeCpuSample(const CpuSampler& sampler, const CpuSettings& settings, CpuMonitorState& state,
                              std::vector<CpuThreadRecord>& table);

// The monitor's run: the priming sample, then one sample a period until a
// wait ends the run, each line printed, and `trigger(hottest, value)` on a
// trigger.
void RunCpuMonitor(MonitorConfiguration& config, const CpuSampler& sampler, const CpuSettings& settings,
                   std::vector<CpuThreadRecord>& table, const MonitorPacing& pacing,
                   const std::function<void(DWORD hottest, int value)>& trigger);

// The process-wide thread table of the monitor.
std::vector<CpuThreadRecord>& CpuThreadTable();

