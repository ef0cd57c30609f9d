// The system's process list (NtQuerySystemInformation with
// SystemProcessInformation), read the one way every user needs it: the CPU
// monitor and the process-tree stream of a dump.
#pragma once

#include <windows.h>

#include <memory>

// NtQuerySystemInformation, resolved from ntdll.dll at run time.
using NtQuerySystemInformationFn = LONG(NTAPI*)(ULONG infoClass, PVOID buffer, ULONG length, PULONG returned);

constexpr ULONG kProcessInformationClass = 5;
constexpr ULONG kProcessListInitialBytes = 64000;
// The process list of even a very busy machine fits in far less.
constexpr ULONG kProcessListMaxBytes = 64000u * 4 * 4 * 4 * 4 * 4;

// Offsets of the process record's fields that every user reads; the record
// holds pointer-sized fields, so a 32-bit build reads the 32-bit layout the
// system gives it. The image name is a UNICODE_STRING: its length in bytes,
// then (pointer-aligned) its buffer.
constexpr size_t kProcessNextOffset = 0;
constexpr size_t kProcessNameLengthOffset = 56;
#if defined(_WIN64)
constexpr size_t kProcessNameBufferOffset = 64;
constexpr size_t kProcessIdOffset = 80;
constexpr size_t kParentProcessIdOffset = 88;
#else
constexpr size_t kProcessNameBufferOffset = 60;
constexpr size_t kProcessIdOffset = 68;
constexpr size_t kParentProcessIdOffset = 72;
#endif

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
