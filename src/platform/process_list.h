// The system's process list (NtQuerySystemInformation with
// SystemProcessInformation), read the one way every user needs it: the CPU
// monitor and the process-tree stream of a dump.
#pragma once

#include <windows.h>

#include <cstddef>
#include <memory>

// NtQuerySystemInformation, resolved from ntdll.dll at run time.
using NtQuerySystemInformationFn = LONG(NTAPI*)(ULONG infoClass, PVOID buffer, ULONG length, PULONG returned);

constexpr ULONG kProcessInformationClass = 5;
constexpr ULONG kProcessListInitialBytes = 64000;
// The process list of even a very busy machine fits in far less.
constexpr ULONG kProcessListMaxBytes = 64000u * 4 * 4 * 4 * 4 * 4;

// The records of the list as the system lays them out, in both layouts:
// Ptr is the target's pointer-sized field (uint64_t in a 64-bit process,
// uint32_t in a 32-bit one); a build reads the layout of its own bitness.
// Every pointer-sized field and every 64-bit count is aligned to its size
// as the system's compilers align them, whatever this compiler's default.
template <class Ptr>
struct NtUnicodeStringT {
    USHORT Length;  // bytes, without a terminator
    USHORT MaximumLength;
    alignas(sizeof(Ptr)) Ptr Buffer;
};

// SYSTEM_THREAD_INFORMATION: follows its process record, one per thread.
template <class Ptr>
struct NtThreadRecordT {
    alignas(8) LONGLONG KernelTime;  // 100-nanosecond units
    alignas(8) LONGLONG UserTime;
    alignas(8) LONGLONG CreateTime;
    ULONG WaitTime;
    alignas(sizeof(Ptr)) Ptr StartAddress;
    alignas(sizeof(Ptr)) Ptr ProcessId;  // CLIENT_ID
    alignas(sizeof(Ptr)) Ptr ThreadId;
    LONG Priority;
    LONG BasePriority;
    ULONG ContextSwitches;
    ULONG ThreadState;
    ULONG WaitReason;
};

// SYSTEM_PROCESS_INFORMATION: one per process, NextEntryOffset bytes apart
// (0 ends the list), its threads' records right behind it.
template <class Ptr>
struct NtProcessRecordT {
    ULONG NextEntryOffset;
    ULONG NumberOfThreads;
    alignas(8) LONGLONG WorkingSetPrivateSize;
    ULONG HardFaultCount;
    ULONG NumberOfThreadsHighWatermark;
    alignas(8) ULONGLONG CycleTime;
    alignas(8) LONGLONG CreateTime;
    alignas(8) LONGLONG UserTime;  // 100-nanosecond units
    alignas(8) LONGLONG KernelTime;
    NtUnicodeStringT<Ptr> ImageName;
    LONG BasePriority;
    alignas(sizeof(Ptr)) Ptr UniqueProcessId;
    alignas(sizeof(Ptr)) Ptr InheritedFromUniqueProcessId;
    ULONG HandleCount;
    ULONG SessionId;
    alignas(sizeof(Ptr)) Ptr UniqueProcessKey;
    alignas(sizeof(Ptr)) Ptr PeakVirtualSize;
    alignas(sizeof(Ptr)) Ptr VirtualSize;
    ULONG PageFaultCount;
    alignas(sizeof(Ptr)) Ptr PeakWorkingSetSize;
    alignas(sizeof(Ptr)) Ptr WorkingSetSize;
    alignas(sizeof(Ptr)) Ptr QuotaPeakPagedPoolUsage;
    alignas(sizeof(Ptr)) Ptr QuotaPagedPoolUsage;
    alignas(sizeof(Ptr)) Ptr QuotaPeakNonPagedPoolUsage;
    alignas(sizeof(Ptr)) Ptr QuotaNonPagedPoolUsage;
    alignas(sizeof(Ptr)) Ptr PagefileUsage;
    alignas(sizeof(Ptr)) Ptr PeakPagefileUsage;
    alignas(sizeof(Ptr)) Ptr PrivatePageCount;
    alignas(8) LONGLONG ReadOperationCount;
    alignas(8) LONGLONG WriteOperationCount;
    alignas(8) LONGLONG OtherOperationCount;
    alignas(8) LONGLONG ReadTransferCount;
    alignas(8) LONGLONG WriteTransferCount;
    alignas(8) LONGLONG OtherTransferCount;
};

// The documented layouts, checked in every build for both bitnesses.
static_assert(offsetof(NtProcessRecordT<ULONG64>, NumberOfThreads) == 4);
static_assert(offsetof(NtProcessRecordT<ULONG64>, UserTime) == 40);
static_assert(offsetof(NtProcessRecordT<ULONG64>, KernelTime) == 48);
static_assert(offsetof(NtProcessRecordT<ULONG64>, ImageName) == 56);
static_assert(offsetof(NtUnicodeStringT<ULONG64>, Buffer) == 8);
static_assert(offsetof(NtProcessRecordT<ULONG64>, UniqueProcessId) == 80);
static_assert(offsetof(NtProcessRecordT<ULONG64>, InheritedFromUniqueProcessId) == 88);
static_assert(offsetof(NtProcessRecordT<ULONG64>, PagefileUsage) == 184);
static_assert(sizeof(NtProcessRecordT<ULONG64>) == 256);
static_assert(offsetof(NtThreadRecordT<ULONG64>, UserTime) == 8);
static_assert(offsetof(NtThreadRecordT<ULONG64>, ThreadId) == 48);
static_assert(sizeof(NtThreadRecordT<ULONG64>) == 80);

static_assert(offsetof(NtProcessRecordT<ULONG32>, NumberOfThreads) == 4);
static_assert(offsetof(NtProcessRecordT<ULONG32>, UserTime) == 40);
static_assert(offsetof(NtProcessRecordT<ULONG32>, KernelTime) == 48);
static_assert(offsetof(NtProcessRecordT<ULONG32>, ImageName) == 56);
static_assert(offsetof(NtUnicodeStringT<ULONG32>, Buffer) == 4);
static_assert(offsetof(NtProcessRecordT<ULONG32>, UniqueProcessId) == 68);
static_assert(offsetof(NtProcessRecordT<ULONG32>, InheritedFromUniqueProcessId) == 72);
static_assert(offsetof(NtProcessRecordT<ULONG32>, PagefileUsage) == 124);
static_assert(sizeof(NtProcessRecordT<ULONG32>) == 184);
static_assert(offsetof(NtThreadRecordT<ULONG32>, UserTime) == 8);
static_assert(offsetof(NtThreadRecordT<ULONG32>, ThreadId) == 36);
static_assert(sizeof(NtThreadRecordT<ULONG32>) == 64);

// The layout of this build's own bitness.
using NtProcessRecord = NtProcessRecordT<ULONG_PTR>;
using NtThreadRecord = NtThreadRecordT<ULONG_PTR>;
static_assert(sizeof(ULONG_PTR) == sizeof(void*));

// Offsets of the process record's fields that every user reads; the image
// name is a UNICODE_STRING: its length in bytes, then its buffer.
constexpr size_t kProcessNextOffset = offsetof(NtProcessRecord, NextEntryOffset);
constexpr size_t kProcessNameLengthOffset =
    offsetof(NtProcessRecord, ImageName) + offsetof(NtUnicodeStringT<ULONG_PTR>, Length);
constexpr size_t kProcessNameBufferOffset =
    offsetof(NtProcessRecord, ImageName) + offsetof(NtUnicodeStringT<ULONG_PTR>, Buffer);
constexpr size_t kProcessIdOffset = offsetof(NtProcessRecord, UniqueProcessId);
constexpr size_t kParentProcessIdOffset = offsetof(NtProcessRecord, InheritedFromUniqueProcessId);

// Copies the process record at `offset` of a list of `size` bytes into
// `record`; false when the record does not fit in the list. (The list's
// records are not aligned for this type: they are copied, not cast.)
bool ReadProcessRecord(const BYTE* list, ULONG size, ULONG offset, NtProcessRecord& record);
// The same for the thread record `index` behind the process record at
// `offset`.
bool ReadThreadRecord(const BYTE* list, ULONG size, ULONG offset, ULONG index, NtThreadRecord& record);

// The entry point of the loaded ntdll.dll, or null.
NtQuerySystemInformationFn ResolveNtQuerySystemInformation();

// Fills `buffer` with the process list (`size` its length in bytes),
// starting at kProcessListInitialBytes and growing it four times over while
// the list does not fit. False, with no buffer, when the query fails for any
// other reason or the list would pass kProcessListMaxBytes.
bool QueryProcessList(NtQuerySystemInformationFn query, std::unique_ptr<BYTE[]>& buffer, ULONG& size);

// The same query into a buffer kept between calls: it is tried at the
// length it has (kProcessListInitialBytes the first time) and grows four
// times over only while the list does not fit, so a caller that asks every
// second allocates nothing once the buffer has found its size. `capacity`
// is the buffer's length in bytes. False when the query fails for any other
// reason or the list would pass kProcessListMaxBytes; the buffer is then
// kept for the next call (or empty).
bool QueryProcessListInto(NtQuerySystemInformationFn query, std::unique_ptr<BYTE[]>& buffer, ULONG& capacity);
