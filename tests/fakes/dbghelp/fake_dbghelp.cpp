// A stand-in debug-help library for the dump-writer tests. It exports
// MiniDumpWriteDump and ImagehlpApiVersion and does what the environment
// variable CORVANE_FAKE_DBGHELP asks, a comma-separated list of steps:
//
//   version=M.m     ImagehlpApiVersion reports M.m (default 10.0)
//   reject-ipt      fail with E_INVALIDARG while the flags hold MiniDumpWithIptTrace
//   memory-limit    without MiniDumpWithFullMemory: offer two memory blocks of
//                   2 GB through MemoryCallback, then ask CancelCallback; fail
//                   with ERROR_CANCELLED when told to cancel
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
//   sleep=<ms>      wait before writing
//
// Every call appends lines to the file named by CORVANE_FAKE_DBGHELP_LOG:
// "call flags=0x%08X streams=%u exception=%u module=<its own path>", then
// one line per step.
// The file written is a small minidump: header, directory, a system-info
// stream, empty thread and module lists, and the caller's user streams.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/minidump_callback.h"

namespace {

API_VERSION g_Version = {10, 0, 0, 0};
volatile LONG g_RejectedIpt = 0;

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
    BOOL Call(ULONG type, DumpCallbackInput& input, DumpCallbackOutput& output) const {
        input.ProcessId = ProcessId;
        input.ProcessHandle = Process;
        input.CallbackType = type;
        if (Callback == nullptr || Callback->CallbackRoutine == nullptr) return FALSE;
        return Callback->CallbackRoutine(Callback->CallbackParam, reinterpret_cast<PMINIDUMP_CALLBACK_INPUT>(&input),
                                         reinterpret_cast<PMINIDUMP_CALLBACK_OUTPUT>(&output));
    }
};

[[maybe_unused]] BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

[[maybe_unused]] bool WriteAll(HANDLE file, const std::vector<BYTE>& bytes) {
    DWORD written = 0;
    return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

// A small but well-formed minidump with the caller's user streams.
[[maybe_unused]] std::vector<BYTE> BuildMinidump(const PMINIDUMP_USER_STREAM_INFORMATION streams) {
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
    return out;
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

    if (Step(script, L"module")) {
        DumpCallbackInput input = {};
        DumpCallbackOutput output = {};
        input.IncludeModule.BaseOfImage = 0x140000000;
        BOOL include = caller.Call(kIncludeModuleCallback, input, output);
        Log("include-module result=%d", include);
        output = {};
        output.ModuleWriteFlags = 0x7F;
        BOOL module = caller.Call(kModuleCallback, input, output);
        Log("module result=%d flags=0x%lx", module, static_cast<unsigned long>(output.ModuleWriteFlags));
    }

    if (Step(script, L"workers")) {
        DumpCallbackInput input = {};
        DumpCallbackOutput output = {};
        caller.Call(kCompressionWorkersCallback, input, output);
        Log("workers=%lu", static_cast<unsigned long>(output.FirstField));
    }

    if (Step(script, L"memory-limit") && (flags & 0x00000002) == 0) {
        // Something is written before the limit is found: the caller has to
        // rewind before it starts again.
        WriteAll(file, std::vector<BYTE>(64, 'P'));
        for (int i = 0; i < 2; ++i) {
            DumpCallbackInput input = {};
            DumpCallbackOutput output = {};
            output.MemoryBase = 0x100000000ull * (i + 1);
            output.MemorySize = 0x80000000u;
            caller.Call(kMemoryCallback, input, output);
            Log("memory %d base=0x%llx size=0x%lx", i, static_cast<unsigned long long>(output.MemoryBase),
                static_cast<unsigned long>(output.MemorySize));
        }
        DumpCallbackInput input = {};
        DumpCallbackOutput output = {};
        caller.Call(kCancelCallback, input, output);
        Log("memory-limit cancel=%d check=%d", output.Cancel, output.CheckCancel);
        if (output.Cancel) return Fail(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_CANCELLED)));
    }

    if (Step(script, L"vm")) {
        const ULONG64 regions[3][2] = {{0x10000, 0x200000}, {0x20000000, 0x300000}, {0x5000, 0x100000}};
        for (const auto& region : regions) {
            DumpCallbackInput input = {};
            DumpCallbackOutput output = {};
            output.VmRegion.BaseAddress = region[0];
            output.VmRegion.RegionSize = region[1];
            BOOL result = caller.Call(kIncludeVmRegionCallback, input, output);
            Log("vm base=0x%llx result=%d continue=%d", static_cast<unsigned long long>(region[0]), result,
                output.Continue);
        }
    }

    if (Step(script, L"readfail")) {
        DumpCallbackInput input = {};
        DumpCallbackOutput output = {};
        output.Status = E_FAIL;
        input.ReadMemoryFailure.Offset = 0x7FF612340000ull;
        input.ReadMemoryFailure.Bytes = 0x1000;
        input.ReadMemoryFailure.FailureStatus = static_cast<HRESULT>(0x8007012B);
        caller.Call(kReadMemoryFailureCallback, input, output);
        Log("readfail status=0x%08lX", static_cast<unsigned long>(output.Status));
    }

    if (Step(script, L"kernel", &value)) {
        DumpCallbackInput input = {};
        DumpCallbackOutput output = {};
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
            DumpCallbackInput input = {};
            DumpCallbackOutput output = {};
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

    std::vector<BYTE> dump = BuildMinidump(streams);
    if (!WriteAll(file, dump)) return FALSE;
    SetEndOfFile(file);
    Log("written %lu", static_cast<unsigned long>(dump.size()));
    return TRUE;
}

#endif

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
