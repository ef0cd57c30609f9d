// An operator callback library for -md: exports MiniDumpCallbackRoutine.
// CORVANE_DUMP_CALLBACK chooses what it does:
//   (unset) or "normal"  include what is offered (TRUE, Continue for VM regions)
//   "divide"             raise an integer division by zero (0xC0000094)
//   "divide-thread"      the same, at the first thread callback (type 1) only:
//                        a library that suspends the target holds it by then
//   "overflow"           recurse until the thread's stack is exhausted
//                        (a stack overflow, 0xC00000FD)
// With CORVANE_DUMP_CALLBACK_LOG set, each call appends "type <n>" to that file.
#include <windows.h>
#include <dbghelp.h>

#include <cstdio>

namespace {

void LogType(ULONG type) {
    wchar_t path[1024] = {};
    DWORD n = GetEnvironmentVariableW(L"CORVANE_DUMP_CALLBACK_LOG", path, 1024);
    if (n == 0 || n >= 1024) return;
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    char line[32];
    int length = snprintf(line, sizeof(line), "type %lu\n", static_cast<unsigned long>(type));
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
    CloseHandle(file);
}

bool Mode(const wchar_t* name) {
    wchar_t value[64] = {};
    DWORD n = GetEnvironmentVariableW(L"CORVANE_DUMP_CALLBACK", value, 64);
    if (n == 0 || n >= 64) return lstrcmpiW(name, L"normal") == 0;
    return lstrcmpiW(value, name) == 0;
}

volatile int g_Zero = 0;

// Small frames, each kept alive across the next call, so the stack runs out
// close to the edge of its guard (as in most runaway recursions), leaving as
// little as the platform keeps for the exception's dispatch.
int Descend(int depth) {
    volatile char bytes[200];
    bytes[0] = static_cast<char>(depth);
    bytes[sizeof(bytes) - 1] = static_cast<char>(depth);
    if (depth < 0) return 0;  // never: the stack runs out long before
    return Descend(depth + 1) + bytes[0] + bytes[sizeof(bytes) - 1];
}

}  // namespace

extern "C" __declspec(dllexport) BOOL CALLBACK MiniDumpCallbackRoutine(PVOID, PMINIDUMP_CALLBACK_INPUT input,
                                                                       PMINIDUMP_CALLBACK_OUTPUT output) {
    // CallbackType sits at offset 12 of the input (after ProcessId and the
    // 4-byte packed ProcessHandle).
    ULONG type = input ? input->CallbackType : 0;
    LogType(type);
    if (Mode(L"divide") || (type == 1 && Mode(L"divide-thread"))) return 100 / g_Zero;
    if (Mode(L"overflow")) return Descend(g_Zero);
    if (type == 10 && output != nullptr) {
        // Continue of the documented layout: offset 48 of the output.
        *reinterpret_cast<BOOL*>(reinterpret_cast<BYTE*>(output) + 48) = TRUE;
    }
    return TRUE;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
