// The MiniDumpWriteDump callback records in the platform's documented
// layout. The toolchain's dbghelp.h keeps VmRegion, Continue and Status
// outside the output union and lacks the input's Status and read-failure
// members, so the dump callback reads and writes through these records
// instead (cast from the PMINIDUMP_CALLBACK_* pointers of the interface).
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

#include <pshpack4.h>

struct DumpReadMemoryFailure {
    ULONG64 Offset;
    ULONG Bytes;
    HRESULT FailureStatus;
};

struct DumpCallbackInput {
    ULONG ProcessId;
    HANDLE ProcessHandle;
    ULONG CallbackType;
    union {
        HRESULT Status;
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

#include <poppack.h>

#if defined(_WIN64)
static_assert(offsetof(DumpCallbackInput, ProcessHandle) == 4);
static_assert(offsetof(DumpCallbackInput, CallbackType) == 12);
static_assert(offsetof(DumpCallbackInput, Status) == 16);
static_assert(offsetof(DumpCallbackInput, ReadMemoryFailure) == 16);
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
#endif

inline DumpCallbackInput* AsDumpInput(PMINIDUMP_CALLBACK_INPUT input) {
    return reinterpret_cast<DumpCallbackInput*>(input);
}
inline DumpCallbackOutput* AsDumpOutput(PMINIDUMP_CALLBACK_OUTPUT output) {
    return reinterpret_cast<DumpCallbackOutput*>(output);
}
