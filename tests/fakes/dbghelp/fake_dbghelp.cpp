// A stand-in debug-help library for the dump-writer tests. It exports
// MiniDumpWriteDump and ImagehlpApiVersion and does what the environment
// variable CORVANE_FAKE_DBGHELP asks, a comma-separated list of steps:
//
//   version=M.m     ImagehlpApiVersion reports M.m (default 10.0)
//   reject-ipt      fail with E_INVALIDARG while the flags hold MiniDumpWithIptTrace
//   live            play a library against the real process it is given:
//                   ask CancelCallback, ask whether the handle is a snapshot
//                   (IsProcessSnapshotCallback), suspend every thread of a
//                   live process (not of a snapshot), as the platform's
//                   library does before its first thread or module callback,
//                   report every module (ModuleCallback
//                   with its full path; modules first, so that a .NET runtime
//                   is known by the first thread), then every thread
//                   (ThreadCallback with its context and its stack from the
//                   stack pointer to the stack's top), then without
//                   MiniDumpWithFullMemory ask MemoryCallback until it hands
//                   back nothing, with it propose every committed region of
//                   the process (IncludeVmRegionCallback) until told to stop;
//                   ask CancelCallback along the way as told to, and fail with
//                   ERROR_CANCELLED when told to cancel. Logs every answer:
//                   "module <path>", "thread <id> low=0x.. high=0x.. sp=0x..",
//                   "committed 0x<base> 0x<size> protect=0x<protection>"
//                   for every committed region before the memory callbacks,
//                   "memory 0x<base> 0x<size>", "memory end",
//                   "region 0x<base> 0x<size> kept=0x<size> continue=<0|1>",
//                   "region end", "cancelled".
//   vm              propose three VM regions (bases 0x10000, 0x20000000, 0x5000;
//                   sizes 2 MB, 3 MB, 1 MB) through IncludeVmRegionCallback
//   kernel=<hex>    ask for the kernel dump handle (type 7), write to it, and
//                   report the status <hex> (type 8)
//   cancel          ask CancelCallback every 50 ms for up to 20 s; fail with
//                   ERROR_CANCELLED once told to cancel
//   readfail        report a read failure (type 14)
//   workers         ask for the compression worker count (type 21)
//   module          offer one module (IncludeModuleCallback, ModuleCallback)
//   fail=<hex>      fail every call with last error <hex>
//   compressed=<f>  with the compression bit 0x04000000 in the flags, write
//                   the file as a compressing library might, in a form the
//                   caller cannot know: "foreign" (not a minidump: no MDMP
//                   header), "sizes" (a minidump whose last stream's size is
//                   its uncompressed size, past the end of the file), or
//                   "empty" (nothing at all, which no dump can be)
//   sleep=<ms>      wait before writing
//   pad=<MB>        add a full-memory list (Memory64ListStream) of one range
//                   of <MB> megabytes, its bytes a pattern of their offset,
//                   written in chunks of 1 MB: a large whole dump, fast
//   hold=<ms>       suspend every thread of the process (as the library does
//                   for its read) and wait before writing; the threads are
//                   resumed after the wait, so a caller ended during it
//                   leaves them suspended, as the library would
//
// The build "dbghelp-symbols" also exports the symbol interface a crash-site
// lookup uses (SymGetOptions, SymSetOptions, SymInitializeW, SymCleanup,
// SymRegisterCallbackW64, SymLoadModuleExW, SymGetModuleInfoW64,
// SymFromAddrW, SymGetLineFromAddrW64). Every address is in
// "StandInFunction" at displacement 0x12, from debug information with the
// line C:\src\stand_in.cpp:41, unless a step says otherwise:
//   sym-export      the module has only exports: the symbol is an export
//                   (SYMFLAG_EXPORT, SymType SymExport) and has no line
//   sym-fail        SymInitializeW fails with ERROR_INVALID_PARAMETER
//   sym-sleep=<ms>  SymLoadModuleExW takes that long, asking the registered
//                   callback every 50 ms whether to cancel
//                   (CBA_DEFERRED_SYMBOL_LOAD_CANCEL); told so, it fails
//   sym-deaf        with sym-sleep, never asks: the load takes the whole time
// It logs "sym initialize path=<search path> invade=<0|1>", "sym load
// <image> base=0x.. size=0x..", "sym load cancelled" or "sym load done",
// "sym from 0x<address>",
// "sym cleanup", and "overlap <function>" when a symbol call begins while a
// MiniDumpWriteDump call or another symbol call is in progress (and the
// write logs "overlap MiniDumpWriteDump" when one begins during a symbol
// call).
//
// Every call appends lines to the file named by CORVANE_FAKE_DBGHELP_LOG:
// "call flags=0x%08X streams=%u exception=%u module=<its own path>", then
// one line per step.
// The file written is a small minidump: header, directory, a system-info
// stream, empty thread and module lists, and the caller's user streams.
//
// The callback numbers and records below are declared here from the
// library's documentation, not taken from the program under test, so that a
// wrong value in the program shows as a failing test.
#include <windows.h>
#include <dbghelp.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

namespace {

// Callback types, numbered as the library sends them.
enum : ULONG {
    kModuleCallback = 0,
    kThreadCallback = 1,
    kIsProcessSnapshotCallback = 16,
    kIncludeModuleCallback = 4,
    kMemoryCallback = 5,
    kCancelCallback = 6,
    kWriteKernelMinidumpCallback = 7,
    kKernelMinidumpStatusCallback = 8,
    kIncludeVmRegionCallback = 10,
    kReadMemoryFailureCallback = 14,
    kCompressionWorkersCallback = 21,
};

// The records in the library's layout (x64): 4-byte packing, except that
// CONTEXT keeps its 16-byte alignment, as the platform's compiler lays it out.
#pragma pack(push, 4)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpacked-not-aligned"  // the pad places Context
#endif
struct ThreadRecord {
    ULONG ThreadId;
    HANDLE ThreadHandle;
    ULONG Pad;
    CONTEXT Context;
    ULONG SizeOfContext;
    ULONG64 StackBase;
    ULONG64 StackEnd;
};
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
struct ModuleRecord {
    PWCHAR FullPath;
    ULONG64 BaseOfImage;
    ULONG SizeOfImage;
    ULONG CheckSum;
    ULONG TimeDateStamp;
    BYTE VersionInfo[52];
    PVOID CvRecord;
    ULONG SizeOfCvRecord;
    PVOID MiscRecord;
    ULONG SizeOfMiscRecord;
};
struct ReadFailureRecord {
    ULONG64 Offset;
    ULONG Bytes;
    HRESULT FailureStatus;
};
struct CallbackInput {
    ULONG ProcessId;
    HANDLE ProcessHandle;
    ULONG CallbackType;
    union {
        HRESULT Status;
        ThreadRecord Thread;
        ModuleRecord Module;
        ReadFailureRecord ReadMemoryFailure;
        ULONG64 IncludeModuleBase;
    };
};
struct MemoryInfo {
    ULONG64 BaseAddress;
    ULONG64 AllocationBase;
    ULONG AllocationProtect;
    ULONG Alignment1;
    ULONG64 RegionSize;
    ULONG State;
    ULONG Protect;
    ULONG Type;
    ULONG Alignment2;
};
struct CallbackOutput {
    union {
        ULONG ModuleWriteFlags;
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
            MemoryInfo VmRegion;
            BOOL Continue;
        };
        HRESULT Status;
        ULONG FirstField;
    };
};
#pragma pack(pop)

static_assert(offsetof(CallbackInput, ProcessHandle) == 4);
static_assert(offsetof(CallbackInput, CallbackType) == 12);
static_assert(offsetof(CallbackInput, Thread) == 16);
static_assert(offsetof(ThreadRecord, Context) == 16);
static_assert(offsetof(ThreadRecord, SizeOfContext) == 1248);
static_assert(offsetof(ThreadRecord, StackBase) == 1252);
static_assert(offsetof(ThreadRecord, StackEnd) == 1260);
static_assert(offsetof(ModuleRecord, BaseOfImage) == 8);
static_assert(offsetof(ModuleRecord, CvRecord) == 80);
static_assert(offsetof(ReadFailureRecord, Bytes) == 8);
static_assert(offsetof(ReadFailureRecord, FailureStatus) == 12);
static_assert(offsetof(CallbackOutput, MemorySize) == 8);
static_assert(offsetof(CallbackOutput, Cancel) == 4);
static_assert(offsetof(CallbackOutput, Continue) == 48);
static_assert(offsetof(MemoryInfo, RegionSize) == 24);
static_assert(offsetof(MemoryInfo, Protect) == 36);
static_assert(sizeof(MemoryInfo) == 48);

API_VERSION g_Version = {10, 0, 0, 0};
volatile LONG g_RejectedIpt = 0;
// Calls in progress, to show calls the library's users should not overlap.
volatile LONG g_WritesInProgress = 0;
volatile LONG g_SymbolCallsInProgress = 0;

std::wstring Script() {
    wchar_t buffer[1024] = {};
    DWORD n = GetEnvironmentVariableW(L"CORVANE_FAKE_DBGHELP", buffer, 1024);
    return (n > 0 && n < 1024) ? std::wstring(buffer) : std::wstring();
}

// The value of step "name=value", or of step "name" (empty value); false when absent.
[[maybe_unused]] bool Step(const std::wstring& script, const wchar_t* name, std::wstring* value = nullptr) {
    size_t start = 0;
    const std::wstring key = name;
    while (start <= script.size()) {
        size_t end = script.find(L',', start);
        if (end == std::wstring::npos) end = script.size();
        std::wstring item = script.substr(start, end - start);
        if (item == key || item.rfind(key + L"=", 0) == 0) {
            if (value) *value = item.size() > key.size() ? item.substr(key.size() + 1) : std::wstring();
            return true;
        }
        start = end + 1;
    }
    return false;
}

[[maybe_unused]] void Log(const char* format, ...) {
    wchar_t path[1024] = {};
    DWORD n = GetEnvironmentVariableW(L"CORVANE_FAKE_DBGHELP_LOG", path, 1024);
    if (n == 0 || n >= 1024) return;
    char line[512];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof(line) - 2, format, args);
    va_end(args);
    if (length < 0) return;
    // A line longer than the buffer is cut, leaving room for its line feed.
    if (length > static_cast<int>(sizeof(line)) - 3) length = static_cast<int>(sizeof(line)) - 3;
    line[length++] = '\n';
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
    CloseHandle(file);
}

struct Caller {
    HANDLE Process;
    DWORD ProcessId;
    PMINIDUMP_CALLBACK_INFORMATION Callback;

    // Calls the caller's routine with a fresh input and output record.
    BOOL Call(ULONG type, CallbackInput& input, CallbackOutput& output) const {
        input.ProcessId = ProcessId;
        input.ProcessHandle = Process;
        input.CallbackType = type;
        if (Callback == nullptr || Callback->CallbackRoutine == nullptr) return FALSE;
        return Callback->CallbackRoutine(Callback->CallbackParam, reinterpret_cast<PMINIDUMP_CALLBACK_INPUT>(&input),
                                         reinterpret_cast<PMINIDUMP_CALLBACK_OUTPUT>(&output));
    }
};

std::string Narrow(const wchar_t* text) {
    char buffer[1024] = {};
    WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof(buffer) - 1, nullptr, nullptr);
    return buffer;
}

// Asks CancelCallback as a library does; false once told to cancel.
class CancelChecks {
public:
    explicit CancelChecks(const Caller& caller) : caller_(caller) {}
    bool Go(bool always = false) {
        if (!always && !check_) return true;
        CallbackInput input = {};
        CallbackOutput output = {};
        caller_.Call(kCancelCallback, input, output);
        check_ = output.CheckCancel != FALSE;
        if (output.Cancel) {
            Log("cancelled");
            return false;
        }
        return true;
    }

private:
    const Caller& caller_;
    bool check_ = false;
};

struct HeldThread {
    DWORD Id;
    HANDLE Handle;
    bool Suspended;
};

// The stack's top from the thread's environment block (NT_TIB.StackBase).
ULONG64 StackTop(HANDLE process, HANDLE thread) {
    using QueryFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    static const auto query =
        reinterpret_cast<QueryFn>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread"));
    struct {
        LONG ExitStatus;
        PVOID TebBaseAddress;
        ULONG_PTR ClientId[2];
        ULONG_PTR AffinityMask;
        LONG Priority;
        LONG BasePriority;
    } basic = {};
    if (query == nullptr || query(thread, 0, &basic, sizeof(basic), nullptr) != 0) return 0;
    ULONG64 top = 0;
    SIZE_T read = 0;
    ReadProcessMemory(process, static_cast<BYTE*>(basic.TebBaseAddress) + 8, &top, sizeof(top), &read);
    return top;
}

void ReportModules(const Caller& caller) {
    HMODULE modules[1024];
    DWORD needed = 0;
    if (!EnumProcessModulesEx(caller.Process, modules, sizeof(modules), &needed, LIST_MODULES_ALL)) return;
    const DWORD count = needed / sizeof(HMODULE) < 1024 ? needed / sizeof(HMODULE) : 1024;
    for (DWORD i = 0; i < count; ++i) {
        wchar_t path[MAX_PATH] = {};
        if (GetModuleFileNameExW(caller.Process, modules[i], path, MAX_PATH) == 0) continue;
        MODULEINFO info = {};
        GetModuleInformation(caller.Process, modules[i], &info, sizeof(info));
        CallbackInput input = {};
        CallbackOutput output = {};
        input.Module.FullPath = path;
        input.Module.BaseOfImage = reinterpret_cast<ULONG64>(info.lpBaseOfDll);
        input.Module.SizeOfImage = info.SizeOfImage;
        output.ModuleWriteFlags = 0x7F;
        caller.Call(kModuleCallback, input, output);
        Log("module %s", Narrow(path).c_str());
    }
}

// Opens every thread of the process and, for a live process, suspends it;
// the threads stay suspended until ResumeAll.
void HoldThreads(const Caller& caller, bool suspend, std::vector<HeldThread>& held) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != caller.ProcessId) continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                                   entry.th32ThreadID);
        if (thread == nullptr) continue;
        if (suspend && SuspendThread(thread) == static_cast<DWORD>(-1)) {
            CloseHandle(thread);
            continue;
        }
        held.push_back({entry.th32ThreadID, thread, suspend});
    }
    CloseHandle(snapshot);
}

void ReportThreads(const Caller& caller, const std::vector<HeldThread>& held) {
    for (const HeldThread& heldThread : held) {
        HANDLE thread = heldThread.Handle;
        auto input = std::make_unique<CallbackInput>();
        CallbackOutput output = {};
        input->Thread.ThreadId = heldThread.Id;
        input->Thread.ThreadHandle = thread;
        input->Thread.Context.ContextFlags = CONTEXT_FULL;
        if (!GetThreadContext(thread, &input->Thread.Context)) continue;
        input->Thread.SizeOfContext = sizeof(CONTEXT);
        // As the library reports a stack: from the stack pointer to its top.
        input->Thread.StackBase = input->Thread.Context.Rsp;
        input->Thread.StackEnd = StackTop(caller.Process, thread);
        caller.Call(kThreadCallback, *input, output);
        Log("thread %lu low=0x%llx high=0x%llx sp=0x%llx", static_cast<unsigned long>(heldThread.Id),
            static_cast<unsigned long long>(input->Thread.StackBase),
            static_cast<unsigned long long>(input->Thread.StackEnd),
            static_cast<unsigned long long>(input->Thread.Context.Rsp));
    }
}

// Suspends every thread of the process without reporting it.
[[maybe_unused]] void SuspendAll(DWORD processId, std::vector<HeldThread>& held) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != processId) continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
            CloseHandle(thread);
            continue;
        }
        held.push_back({entry.th32ThreadID, thread});
    }
    CloseHandle(snapshot);
}

void ResumeAll(std::vector<HeldThread>& held) {
    for (const HeldThread& thread : held) {
        if (thread.Suspended) ResumeThread(thread.Handle);
        CloseHandle(thread.Handle);
    }
    held.clear();
}

// Memory callbacks until the caller hands back nothing. First the process's
// committed regions go to the log, for comparison with what comes back.
bool AskForMemory(const Caller& caller, CancelChecks& cancel) {
    MEMORY_BASIC_INFORMATION info = {};
    for (ULONG64 address = 0;
         VirtualQueryEx(caller.Process, reinterpret_cast<LPCVOID>(address), &info, sizeof(info)) == sizeof(info);) {
        const ULONG64 base = reinterpret_cast<ULONG64>(info.BaseAddress);
        if (info.RegionSize == 0 || base + info.RegionSize <= address) break;
        address = base + info.RegionSize;
        if (info.State == MEM_COMMIT)
            Log("committed 0x%llx 0x%llx protect=0x%lx", static_cast<unsigned long long>(base),
                static_cast<unsigned long long>(info.RegionSize), static_cast<unsigned long>(info.Protect));
    }
    for (int i = 0; i < 1000000; ++i) {
        CallbackInput input = {};
        CallbackOutput output = {};
        BOOL more = caller.Call(kMemoryCallback, input, output);
        if (output.MemorySize == 0 || !more) {
            Log("memory end");
            break;
        }
        Log("memory 0x%llx 0x%lx", static_cast<unsigned long long>(output.MemoryBase),
            static_cast<unsigned long>(output.MemorySize));
        if (i % 16 == 15 && !cancel.Go()) return false;
    }
    return cancel.Go();
}

// Every committed region of the process, proposed in address order.
bool ProposeRegions(const Caller& caller, CancelChecks& cancel) {
    MEMORY_BASIC_INFORMATION info = {};
    ULONG64 address = 0;
    int proposed = 0;
    while (VirtualQueryEx(caller.Process, reinterpret_cast<LPCVOID>(address), &info, sizeof(info)) == sizeof(info)) {
        const ULONG64 base = reinterpret_cast<ULONG64>(info.BaseAddress);
        if (info.RegionSize == 0 || base + info.RegionSize <= address) break;
        address = base + info.RegionSize;
        if (info.State != MEM_COMMIT) continue;
        CallbackInput input = {};
        CallbackOutput output = {};
        output.VmRegion.BaseAddress = base;
        output.VmRegion.AllocationBase = reinterpret_cast<ULONG64>(info.AllocationBase);
        output.VmRegion.AllocationProtect = info.AllocationProtect;
        output.VmRegion.RegionSize = info.RegionSize;
        output.VmRegion.State = info.State;
        output.VmRegion.Protect = info.Protect;
        output.VmRegion.Type = info.Type;
        caller.Call(kIncludeVmRegionCallback, input, output);
        Log("region 0x%llx 0x%llx kept=0x%llx continue=%d", static_cast<unsigned long long>(base),
            static_cast<unsigned long long>(info.RegionSize),
            static_cast<unsigned long long>(output.VmRegion.RegionSize), output.Continue ? 1 : 0);
        if (!output.Continue) {
            Log("region end");
            break;
        }
        if (++proposed % 16 == 0 && !cancel.Go()) return false;
    }
    return cancel.Go();
}

// The "live" step; false when told to cancel. Every suspended thread is
// resumed before it returns.
[[maybe_unused]] bool PlayLibrary(const Caller& caller, DWORD flags) {
    CancelChecks cancel(caller);
    if (!cancel.Go(true)) return false;
    CallbackInput question = {};
    CallbackOutput answer = {};
    caller.Call(kIsProcessSnapshotCallback, question, answer);
    const bool snapshot = answer.Status == S_FALSE;
    std::vector<HeldThread> held;
    HoldThreads(caller, !snapshot, held);
    ReportModules(caller);
    ReportThreads(caller, held);
    const bool fullMemory = (flags & 0x00000002) != 0;
    const bool finished = fullMemory ? ProposeRegions(caller, cancel) : AskForMemory(caller, cancel);
    ResumeAll(held);
    return finished;
}

[[maybe_unused]] BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

[[maybe_unused]] bool WriteAll(HANDLE file, const std::vector<BYTE>& bytes) {
    DWORD written = 0;
    return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

// A small but well-formed minidump with the caller's user streams; with
// `padBytes` a full-memory list of one range of that size, whose data
// follows the returned bytes (WritePadding).
[[maybe_unused]] std::vector<BYTE> BuildMinidump(const PMINIDUMP_USER_STREAM_INFORMATION streams,
                                                 ULONG64 padBytes = 0) {
    struct Stream {
        ULONG32 Type;
        std::vector<BYTE> Data;
    };
    std::vector<Stream> list;

    // SystemInfo (56 bytes) followed by its empty CSD version string.
    std::vector<BYTE> system(56, 0);
    USHORT architecture = 9;  // AMD64
    memcpy(&system[0], &architecture, 2);
    system[6] = 1;            // processors
    system[7] = 1;            // workstation
    ULONG32 major = 10, minor = 0, build = 19045, platform = 2;
    memcpy(&system[8], &major, 4);
    memcpy(&system[12], &minor, 4);
    memcpy(&system[16], &build, 4);
    memcpy(&system[20], &platform, 4);
    list.push_back({7, system});
    list.push_back({3, std::vector<BYTE>(4, 0)});  // ThreadList: 0 threads
    list.push_back({4, std::vector<BYTE>(4, 0)});  // ModuleList: 0 modules
    if (streams != nullptr) {
        for (ULONG i = 0; i < streams->UserStreamCount; ++i) {
            const MINIDUMP_USER_STREAM& s = streams->UserStreamArray[i];
            const BYTE* data = static_cast<const BYTE*>(s.Buffer);
            list.push_back({s.Type, std::vector<BYTE>(data, data + s.BufferSize)});
        }
    }

    if (padBytes != 0) list.push_back({9, std::vector<BYTE>(32, 0)});  // Memory64ListStream, patched below

    const ULONG32 count = static_cast<ULONG32>(list.size());
    const ULONG32 directoryRva = 32;
    ULONG32 rva = directoryRva + 12 * count;
    std::vector<BYTE> out(rva, 0);
    const ULONG32 signature = 0x504D444D, version = 0xA793;
    memcpy(&out[0], &signature, 4);
    memcpy(&out[4], &version, 4);
    memcpy(&out[8], &count, 4);
    memcpy(&out[12], &directoryRva, 4);
    for (ULONG32 i = 0; i < count; ++i) {
        ULONG32 size = static_cast<ULONG32>(list[i].Data.size());
        ULONG32 at = static_cast<ULONG32>(out.size());
        memcpy(&out[directoryRva + 12 * i], &list[i].Type, 4);
        memcpy(&out[directoryRva + 12 * i + 4], &size, 4);
        memcpy(&out[directoryRva + 12 * i + 8], &at, 4);
        out.insert(out.end(), list[i].Data.begin(), list[i].Data.end());
        if (list[i].Type == 7) {
            // CSDVersionRva (offset 24 of the stream): an empty MINIDUMP_STRING.
            ULONG32 csd = static_cast<ULONG32>(out.size());
            memcpy(&out[at + 24], &csd, 4);
            out.insert(out.end(), 6, 0);
        }
        while (out.size() % 4) out.push_back(0);
    }
    for (ULONG32 i = 0; padBytes != 0 && i < count; ++i) {
        if (list[i].Type != 9) continue;
        ULONG32 at = 0;
        memcpy(&at, &out[directoryRva + 12 * i + 8], 4);
        const ULONG64 ranges = 1, base = out.size(), start = 0x10000000;
        memcpy(&out[at], &ranges, 8);
        memcpy(&out[at + 8], &base, 8);
        memcpy(&out[at + 16], &start, 8);
        memcpy(&out[at + 24], &padBytes, 8);
    }
    return out;
}

// The data of the padding range, after the dump's other bytes.
[[maybe_unused]] bool WritePadding(HANDLE file, ULONG64 padBytes) {
    std::vector<BYTE> chunk(1 << 20);
    for (ULONG64 done = 0; done < padBytes;) {
        const size_t bytes = padBytes - done < chunk.size() ? static_cast<size_t>(padBytes - done) : chunk.size();
        for (size_t i = 0; i < bytes; ++i) chunk[i] = static_cast<BYTE>(((done + i) * 2654435761ull) >> 13);
        DWORD written = 0;
        if (!WriteFile(file, chunk.data(), static_cast<DWORD>(bytes), &written, nullptr) || written != bytes)
            return false;
        done += bytes;
    }
    return true;
}

}  // namespace

// Exported as ImagehlpApiVersion (see the .def files: the SDK header declares
// the real names as imports).
extern "C" LPAPI_VERSION WINAPI FakeImagehlpApiVersion() {
    std::wstring value;
    if (Step(Script(), L"version", &value)) {
        unsigned major = 0, minor = 0;
        if (swscanf(value.c_str(), L"%u.%u", &major, &minor) >= 1) {
            g_Version.MajorVersion = static_cast<USHORT>(major);
            g_Version.MinorVersion = static_cast<USHORT>(minor);
        }
    }
    return &g_Version;
}

#if !defined(FAKE_DBGHELP_NO_WRITE_DUMP)

// Exported as MiniDumpWriteDump.
extern "C" BOOL WINAPI FakeMiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE type,
                                             PMINIDUMP_EXCEPTION_INFORMATION exception,
                                             PMINIDUMP_USER_STREAM_INFORMATION streams,
                                             PMINIDUMP_CALLBACK_INFORMATION callback) {
    const std::wstring script = Script();
    const DWORD flags = static_cast<DWORD>(type);
    const Caller caller{process, processId, callback};
    char self[MAX_PATH] = {};
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&FakeMiniDumpWriteDump), &module);
    GetModuleFileNameA(module, self, MAX_PATH);
    Log("call flags=0x%08lX streams=%lu exception=%d module=%s", static_cast<unsigned long>(flags),
        streams ? static_cast<unsigned long>(streams->UserStreamCount) : 0ul, exception != nullptr ? 1 : 0, self);
    struct InProgress {
        InProgress() {
            InterlockedIncrement(&g_WritesInProgress);
            if (g_SymbolCallsInProgress != 0) Log("overlap MiniDumpWriteDump");
        }
        ~InProgress() { InterlockedDecrement(&g_WritesInProgress); }
    } inProgress;

    std::wstring value;
    if (Step(script, L"fail", &value)) {
        DWORD error = static_cast<DWORD>(wcstoul(value.c_str(), nullptr, 16));
        Log("fail 0x%08lX", static_cast<unsigned long>(error));
        return Fail(error);
    }
    if (Step(script, L"reject-ipt") && (flags & 0x00400000) != 0) {
        InterlockedIncrement(&g_RejectedIpt);
        Log("rejected ipt");
        return Fail(static_cast<DWORD>(E_INVALIDARG));
    }
    if (Step(script, L"sleep", &value)) Sleep(wcstoul(value.c_str(), nullptr, 10));
    if (Step(script, L"hold", &value)) {
        std::vector<HeldThread> held;
        SuspendAll(processId, held);
        Log("hold threads=%u", static_cast<unsigned>(held.size()));
        Sleep(wcstoul(value.c_str(), nullptr, 10));
        ResumeAll(held);
    }

    if (Step(script, L"module")) {
        CallbackInput input = {};
        CallbackOutput output = {};
        input.IncludeModuleBase = 0x140000000;
        BOOL include = caller.Call(kIncludeModuleCallback, input, output);
        Log("include-module result=%d", include);
        output = {};
        output.ModuleWriteFlags = 0x7F;
        BOOL module = caller.Call(kModuleCallback, input, output);
        Log("module result=%d flags=0x%lx", module, static_cast<unsigned long>(output.ModuleWriteFlags));
    }

    if (Step(script, L"workers")) {
        CallbackInput input = {};
        CallbackOutput output = {};
        caller.Call(kCompressionWorkersCallback, input, output);
        Log("workers=%lu", static_cast<unsigned long>(output.FirstField));
    }

    // Where the caller left the file: the dump is written from there.
    LARGE_INTEGER zero = {}, start = {};
    SetFilePointerEx(file, zero, &start, FILE_CURRENT);
    if (Step(script, L"live")) {
        // Something is written before the callbacks: a caller that starts
        // again has to rewind.
        WriteAll(file, std::vector<BYTE>(64, 'P'));
        if (!PlayLibrary(caller, flags)) return Fail(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_CANCELLED)));
    }

    if (Step(script, L"vm")) {
        const ULONG64 regions[3][2] = {{0x10000, 0x200000}, {0x20000000, 0x300000}, {0x5000, 0x100000}};
        for (const auto& region : regions) {
            CallbackInput input = {};
            CallbackOutput output = {};
            output.VmRegion.BaseAddress = region[0];
            output.VmRegion.RegionSize = region[1];
            BOOL result = caller.Call(kIncludeVmRegionCallback, input, output);
            Log("vm base=0x%llx result=%d continue=%d", static_cast<unsigned long long>(region[0]), result,
                output.Continue);
        }
    }

    if (Step(script, L"readfail")) {
        CallbackInput input = {};
        CallbackOutput output = {};
        output.Status = E_FAIL;
        input.ReadMemoryFailure.Offset = 0x7FF612340000ull;
        input.ReadMemoryFailure.Bytes = 0x1000;
        input.ReadMemoryFailure.FailureStatus = static_cast<HRESULT>(0x8007012B);
        caller.Call(kReadMemoryFailureCallback, input, output);
        Log("readfail status=0x%08lX", static_cast<unsigned long>(output.Status));
    }

    if (Step(script, L"kernel", &value)) {
        CallbackInput input = {};
        CallbackOutput output = {};
        caller.Call(kWriteKernelMinidumpCallback, input, output);
        HANDLE kernel = output.Handle;
        const bool valid = kernel != nullptr && kernel != INVALID_HANDLE_VALUE;
        Log("kernel handle=%d", valid ? 1 : 0);
        if (valid) WriteAll(kernel, std::vector<BYTE>{'K', 'E', 'R', 'N', 'E', 'L'});
        input = {};
        output = {};
        input.Status = static_cast<HRESULT>(wcstoul(value.c_str(), nullptr, 16));
        caller.Call(kKernelMinidumpStatusCallback, input, output);
    }

    if (Step(script, L"cancel")) {
        for (int i = 0; i < 400; ++i) {
            CallbackInput input = {};
            CallbackOutput output = {};
            caller.Call(kCancelCallback, input, output);
            if (output.Cancel) {
                Log("cancelled after %d", i);
                return Fail(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_CANCELLED)));
            }
            if (!output.CheckCancel) {
                Log("cancel checks stopped");
                break;
            }
            Sleep(50);
        }
    }

    ULONG64 padBytes = 0;
    if (Step(script, L"pad", &value)) padBytes = static_cast<ULONG64>(wcstoul(value.c_str(), nullptr, 10)) << 20;
    std::vector<BYTE> dump = BuildMinidump(streams, padBytes);
    if (Step(script, L"compressed", &value) && (flags & 0x04000000) != 0) {
        Log("compressed %s", Narrow(value.c_str()).c_str());
        if (value == L"foreign") {
            std::vector<BYTE> foreign(4096, 0x5A);
            memcpy(foreign.data(), "CMPRDUMP", 8);
            dump = foreign;
        } else if (value == L"sizes") {
            // The last directory entry's size: far past the end of the file.
            ULONG32 count = 0, directory = 0;
            memcpy(&count, &dump[8], 4);
            memcpy(&directory, &dump[12], 4);
            const ULONG32 size = static_cast<ULONG32>(dump.size()) * 64;
            memcpy(&dump[directory + 12 * (count - 1) + 4], &size, 4);
        } else if (value == L"empty") {
            dump.clear();
        }
    }
    SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    if (!WriteAll(file, dump)) return FALSE;
    if (padBytes != 0 && !WritePadding(file, padBytes)) return FALSE;
    SetEndOfFile(file);
    Log("written %lu", static_cast<unsigned long>(dump.size()));
    return TRUE;
}

#endif

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}

#if defined(FAKE_DBGHELP_SYMBOLS)

namespace {

DWORD g_SymbolOptions = 0;
PSYMBOL_REGISTERED_CALLBACK64 g_SymbolCallback = nullptr;
ULONG64 g_SymbolContext = 0;

// One symbol call, for its scope.
struct SymbolCall {
    explicit SymbolCall(const char* name) {
        if (InterlockedIncrement(&g_SymbolCallsInProgress) > 1 || g_WritesInProgress != 0) Log("overlap %s", name);
    }
    ~SymbolCall() { InterlockedDecrement(&g_SymbolCallsInProgress); }
};

}  // namespace

extern "C" DWORD WINAPI FakeSymGetOptions() {
    return g_SymbolOptions;
}

extern "C" DWORD WINAPI FakeSymSetOptions(DWORD options) {
    g_SymbolOptions = options;
    return options;
}

extern "C" BOOL WINAPI FakeSymInitializeW(HANDLE, PCWSTR searchPath, BOOL invade) {
    const SymbolCall call("SymInitializeW");
    Log("sym initialize path=%s invade=%d", searchPath ? Narrow(searchPath).c_str() : "(null)", invade ? 1 : 0);
    if (Step(Script(), L"sym-fail")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI FakeSymCleanup(HANDLE) {
    const SymbolCall call("SymCleanup");
    Log("sym cleanup");
    g_SymbolCallback = nullptr;
    return TRUE;
}

extern "C" BOOL WINAPI FakeSymRegisterCallbackW64(HANDLE, PSYMBOL_REGISTERED_CALLBACK64 callback, ULONG64 context) {
    const SymbolCall call("SymRegisterCallbackW64");
    g_SymbolCallback = callback;
    g_SymbolContext = context;
    return TRUE;
}

extern "C" DWORD64 WINAPI FakeSymLoadModuleExW(HANDLE process, HANDLE, PCWSTR image, PCWSTR, DWORD64 base, DWORD size,
                                              PMODLOAD_DATA, DWORD) {
    const SymbolCall call("SymLoadModuleExW");
    Log("sym load %s base=0x%llx size=0x%lx", image ? Narrow(image).c_str() : "(null)",
        static_cast<unsigned long long>(base), static_cast<unsigned long>(size));
    std::wstring value;
    if (Step(Script(), L"sym-sleep", &value)) {
        const bool deaf = Step(Script(), L"sym-deaf");
        const DWORD steps = wcstoul(value.c_str(), nullptr, 10) / 50;
        for (DWORD i = 0; i < steps; ++i) {
            Sleep(50);
            if (!deaf && g_SymbolCallback != nullptr &&
                g_SymbolCallback(process, CBA_DEFERRED_SYMBOL_LOAD_CANCEL, 0, g_SymbolContext)) {
                Log("sym load cancelled");
                SetLastError(ERROR_CANCELLED);
                return 0;
            }
        }
    }
    Log("sym load done");
    SetLastError(ERROR_SUCCESS);
    return base;
}

extern "C" BOOL WINAPI FakeSymGetModuleInfoW64(HANDLE, DWORD64, PIMAGEHLP_MODULEW64 info) {
    const SymbolCall call("SymGetModuleInfoW64");
    if (info == nullptr || info->SizeOfStruct < offsetof(IMAGEHLP_MODULEW64, SymType) + sizeof(SYM_TYPE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->SymType = Step(Script(), L"sym-export") ? SymExport : SymDia;
    return TRUE;
}

extern "C" BOOL WINAPI FakeSymFromAddrW(HANDLE, DWORD64 address, PDWORD64 displacement, PSYMBOL_INFOW symbol) {
    const SymbolCall call("SymFromAddrW");
    Log("sym from 0x%llx", static_cast<unsigned long long>(address));
    static const wchar_t kName[] = L"StandInFunction";
    if (symbol == nullptr || symbol->MaxNameLen < sizeof(kName) / sizeof(wchar_t)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    wcscpy(symbol->Name, kName);
    symbol->NameLen = static_cast<ULONG>(wcslen(kName));
    symbol->Address = address - 0x12;
    symbol->Flags = Step(Script(), L"sym-export") ? SYMFLAG_EXPORT : 0;
    if (displacement != nullptr) *displacement = 0x12;
    return TRUE;
}

extern "C" BOOL WINAPI FakeSymGetLineFromAddrW64(HANDLE, DWORD64, PDWORD displacement, PIMAGEHLP_LINEW64 line) {
    const SymbolCall call("SymGetLineFromAddrW64");
    static wchar_t kFile[] = L"C:\\src\\stand_in.cpp";
    if (Step(Script(), L"sym-export") || line == nullptr) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    line->FileName = kFile;
    line->LineNumber = 41;
    if (displacement != nullptr) *displacement = 2;
    return TRUE;
}

#endif
