// The CPU monitor: once a second, the share of processor time the target
// used since the previous sample (of all processors, or of one with -u), the
// hottest thread of the interval, and a dump after -s consecutive samples at
// or above (-c) or below (-cl) the threshold. CPUThreadProc itself is
// declared in monitor_threads.h; the pieces here are its logic, kept apart
// from the platform so that tests can feed it their own samples.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/process_list.h"

constexpr ULONG kProcessorPerformanceClass = 8;
constexpr ULONG kProcessorPerformanceEntryBytes = 48;

// Offsets of the process and thread records that only the monitor reads
// (the shared ones are in process_list.h), in the same two layouts.
constexpr size_t kProcessThreadCountOffset = 4;
constexpr size_t kProcessUserTimeOffset = 40;
constexpr size_t kProcessKernelTimeOffset = 48;
constexpr size_t kThreadKernelTimeOffset = 0;
constexpr size_t kThreadUserTimeOffset = 8;
#if defined(_WIN64)
constexpr size_t kProcessThreadsOffset = 256;
constexpr size_t kThreadRecordBytes = 80;
constexpr size_t kThreadIdOffset = 48;
#else
constexpr size_t kProcessThreadsOffset = 184;
constexpr size_t kThreadRecordBytes = 64;
constexpr size_t kThreadIdOffset = 36;
#endif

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

// What one sample needs besides the thread table, kept from sample to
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

// One whole sample with the buffers of `buffers` (see below).
int ComputeCpuUsage(NtQuerySystemInformationFn query, DWORD processId, DWORD processors,
                    std::vector<CpuThreadRecord>& table, DWORD* hottestThread, LONGLONG& previousSystemTime,
                    LONGLONG& previousProcessTime, CpuSampleBuffers& buffers);

// One whole sample: the two queries through `query`, the thread table, the
// hottest thread (when `hottestThread` is not null) and the percentage of all
// processors.
int ComputeCpuUsage(NtQuerySystemInformationFn query, DWORD processId, DWORD processors,
                    std::vector<CpuThreadRecord>& table, DWORD* hottestThread, LONGLONG& previousSystemTime,
                    LONGLONG& previousProcessTime);

// The process-wide thread table of the monitor.
std::vector<CpuThreadRecord>& CpuThreadTable();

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
