// The MiniDumpWriteDump callback records in the platform's documented
// layout. The toolchain's dbghelp.h keeps VmRegion, Continue and Status
// outside the output union and lacks the input's Status and read-failure
// members, so the dump callback reads and writes through these records
// instead (cast from the PMINIDUMP_CALLBACK_* pointers of the interface).
//
// The thread record holds a CONTEXT, which is 16-byte aligned on x64. The
// platform's compiler keeps that alignment inside the 4-byte packing of the
// callback records, so Context starts at offset 16 and StackBase at 1252;
// GCC lets the packing win (Context at 12, StackBase at 1248), which is what
// the toolchain's header gives. DumpThreadCallback spells the platform's
// layout out with an explicit pad.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <cstddef>

// Callback types, numbered as the library sends them.
enum DumpCallbackType : ULONG {
    kModuleCallback = 0,
    kThreadCallback = 1,
    kThreadExCallback = 2,
    kIncludeThreadCallback = 3,
    kIncludeModuleCallback = 4,
    kMemoryCallback = 5,
    kCancelCallback = 6,
    kWriteKernelMinidumpCallback = 7,
    kKernelMinidumpStatusCallback = 8,
    kRemoveMemoryCallback = 9,
    kIncludeVmRegionCallback = 10,
    kIoStartCallback = 11,
    kIoWriteAllCallback = 12,
    kIoFinishCallback = 13,
    kReadMemoryFailureCallback = 14,
    kSecondaryFlagsCallback = 15,
    kIsProcessSnapshotCallback = 16,
    kVmStartCallback = 17,
    kVmQueryCallback = 18,
    kVmPreReadCallback = 19,
    kVmPostReadCallback = 20,
    // Asks for the number of compression workers (first 32-bit output field).
    kCompressionWorkersCallback = 21,
};

#pragma pack(push, 4)

struct DumpReadMemoryFailure {
    ULONG64 Offset;
    ULONG Bytes;
    HRESULT FailureStatus;
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// The pad above places Context; the 4-byte packing of the record is meant.
#pragma GCC diagnostic ignored "-Wpacked-not-aligned"
#endif
struct DumpThreadCallback {
    ULONG ThreadId;
    HANDLE ThreadHandle;
#if defined(_WIN64)
    ULONG AlignmentPad;  // where the platform's compiler aligns Context to 16
#endif
    CONTEXT Context;
    ULONG SizeOfContext;
    ULONG64 StackBase;
    ULONG64 StackEnd;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

struct DumpModuleCallback {
    PWCHAR FullPath;
    ULONG64 BaseOfImage;
    ULONG SizeOfImage;
    ULONG CheckSum;
    ULONG TimeDateStamp;
    VS_FIXEDFILEINFO VersionInfo;
    PVOID CvRecord;
    ULONG SizeOfCvRecord;
    PVOID MiscRecord;
    ULONG SizeOfMiscRecord;
};

struct DumpCallbackInput {
    ULONG ProcessId;
    HANDLE ProcessHandle;
    ULONG CallbackType;
    union {
        HRESULT Status;
        DumpThreadCallback Thread;
        DumpModuleCallback Module;
        DumpReadMemoryFailure ReadMemoryFailure;
        ULONG SecondaryFlags;
        MINIDUMP_INCLUDE_THREAD_CALLBACK IncludeThread;
        MINIDUMP_INCLUDE_MODULE_CALLBACK IncludeModule;
    };
};

struct DumpCallbackOutput {
    union {
        ULONG ModuleWriteFlags;
        ULONG ThreadWriteFlags;
        ULONG SecondaryFlags;
        struct {
            ULONG64 MemoryBase;
            ULONG MemorySize;
        };
        struct {
            BOOL CheckCancel;
            BOOL Cancel;
        };
        HANDLE Handle;
        struct {
            MINIDUMP_MEMORY_INFO VmRegion;
            BOOL Continue;
        };
        struct {
            HRESULT VmQueryStatus;
            MINIDUMP_MEMORY_INFO VmQueryResult;
        };
        struct {
            HRESULT VmReadStatus;
            ULONG VmReadBytesCompleted;
        };
        HRESULT Status;
        ULONG FirstField;  // type 21: the compression worker count
    };
};

#pragma pack(pop)

#if defined(_WIN64)
static_assert(offsetof(DumpCallbackInput, ProcessHandle) == 4);
static_assert(offsetof(DumpCallbackInput, CallbackType) == 12);
static_assert(offsetof(DumpCallbackInput, Status) == 16);
static_assert(offsetof(DumpCallbackInput, ReadMemoryFailure) == 16);
static_assert(offsetof(DumpCallbackInput, Thread) == 16);
static_assert(offsetof(DumpThreadCallback, ThreadHandle) == 4);
static_assert(offsetof(DumpThreadCallback, Context) == 16);
static_assert(offsetof(DumpThreadCallback, SizeOfContext) == 1248);
static_assert(offsetof(DumpThreadCallback, StackBase) == 1252);
static_assert(offsetof(DumpThreadCallback, StackEnd) == 1260);
static_assert(offsetof(DumpCallbackInput, Module) == 16);
static_assert(offsetof(DumpModuleCallback, BaseOfImage) == 8);
static_assert(offsetof(DumpModuleCallback, VersionInfo) == 28);
static_assert(offsetof(DumpModuleCallback, CvRecord) == 80);
static_assert(offsetof(DumpModuleCallback, SizeOfMiscRecord) == 100);
static_assert(offsetof(DumpReadMemoryFailure, Bytes) == 8);
static_assert(offsetof(DumpReadMemoryFailure, FailureStatus) == 12);
static_assert(offsetof(DumpCallbackOutput, MemoryBase) == 0);
static_assert(offsetof(DumpCallbackOutput, MemorySize) == 8);
static_assert(offsetof(DumpCallbackOutput, CheckCancel) == 0);
static_assert(offsetof(DumpCallbackOutput, Cancel) == 4);
static_assert(offsetof(DumpCallbackOutput, Handle) == 0);
static_assert(offsetof(DumpCallbackOutput, VmRegion) == 0);
static_assert(offsetof(DumpCallbackOutput, Continue) == 48);
static_assert(offsetof(DumpCallbackOutput, Status) == 0);
static_assert(offsetof(MINIDUMP_MEMORY_INFO, RegionSize) == 24);
static_assert(sizeof(MINIDUMP_MEMORY_INFO) == 48);
static_assert(sizeof(DumpCallbackOutput) == 52);
static_assert(sizeof(MINIDUMP_USER_STREAM) == 16);
static_assert(offsetof(MINIDUMP_CALLBACK_INFORMATION, CallbackParam) == 8);
#else
// x86: 4-byte handles, and CONTEXT needs no more than 4-byte alignment.
static_assert(offsetof(DumpCallbackInput, CallbackType) == 8);
static_assert(offsetof(DumpCallbackInput, Thread) == 12);
static_assert(offsetof(DumpThreadCallback, Context) == 8);
static_assert(offsetof(DumpCallbackOutput, MemorySize) == 8);
static_assert(offsetof(DumpCallbackOutput, Continue) == 48);
#endif

inline DumpCallbackInput* AsDumpInput(PMINIDUMP_CALLBACK_INPUT input) {
    return reinterpret_cast<DumpCallbackInput*>(input);
}
inline DumpCallbackOutput* AsDumpOutput(PMINIDUMP_CALLBACK_OUTPUT output) {
    return reinterpret_cast<DumpCallbackOutput*>(output);
}
