// Stand-ins for the platform's process snapshot and reflection calls, which
// Wine lacks, for the test build of corvane.exe. Before the program starts,
// the cloning entry source is pointed at them, as CORVANE_FAKE_CLONE says:
//   pss              PssCaptureSnapshot gives back a new handle to the target
//                    process (the library then reads the live target through
//                    it) with only the rights to read it: like the platform's
//                    snapshot handle it cannot be waited on. PssFreeSnapshot
//                    closes it
//   pss-fail         PssCaptureSnapshot fails with access denied
//   reflection       RtlCreateProcessReflection starts the target's image
//                    suspended and gives it back as the clone
//   reflection-fail  RtlCreateProcessReflection fails with STATUS_ACCESS_DENIED
//   (unset, other)   no entry points, as under Wine
// With CORVANE_FAKE_CLONE_DELAY (milliseconds) the capture and the clone
// creation each take that long, as a large process's would.
// With CORVANE_FAKE_CLONE_LOG every call is logged to that file, one line
// each ("capture <pid> flags <hex> context <hex> handle <hex>",
// "free <handle>", "free-unknown <handle>", "reflect <pid> flags <hex>
// clone <pid>"), and at the end of the program one line per clone:
// "clone <pid> exit <code>" (259: still running, which a test must never
// see; such a clone is then terminated so that nothing is left behind).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/clone_entry_points.h"

namespace {

std::mutex g_Lock;
std::vector<HANDLE> g_Snapshots;  // handles given out and not yet freed
std::vector<HANDLE> g_Clones;     // our own handles to every clone started

void Log(const char* format, ...) {
    char path[MAX_PATH] = {};
    if (GetEnvironmentVariableA("CORVANE_FAKE_CLONE_LOG", path, MAX_PATH) == 0) return;
    FILE* log = fopen(path, "a");
    if (log == nullptr) return;
    va_list args;
    va_start(args, format);
    vfprintf(log, format, args);
    va_end(args);
    fclose(log);
}

// The delay of a capture or a clone creation.
void TakeTime() {
    char value[16] = {};
    if (GetEnvironmentVariableA("CORVANE_FAKE_CLONE_DELAY", value, sizeof(value)) > 0) Sleep(strtoul(value, nullptr, 10));
}

DWORD WINAPI StandInCapture(HANDLE process, DWORD captureFlags, DWORD contextFlags, HANDLE* snapshot) {
    TakeTime();
    HANDLE copy = nullptr;
    constexpr DWORD kReadRights = PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ;
    if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &copy, kReadRights, FALSE, 0))
        return GetLastError();
    {
        std::lock_guard<std::mutex> hold(g_Lock);
        g_Snapshots.push_back(copy);
    }
    *snapshot = copy;
    Log("capture %lu flags %08lX context %08lX handle %p\n", GetProcessId(process), captureFlags, contextFlags,
        copy);
    return 0;
}

DWORD WINAPI StandInCaptureFails(HANDLE process, DWORD, DWORD, HANDLE*) {
    Log("capture-failed %lu\n", GetProcessId(process));
    return ERROR_ACCESS_DENIED;
}

DWORD WINAPI StandInFree(HANDLE process, HANDLE snapshot) {
    std::lock_guard<std::mutex> hold(g_Lock);
    for (auto it = g_Snapshots.begin(); it != g_Snapshots.end(); ++it) {
        if (*it == snapshot && process == GetCurrentProcess()) {
            g_Snapshots.erase(it);
            CloseHandle(snapshot);
            Log("free %p\n", snapshot);
            return 0;
        }
    }
    Log("free-unknown %p\n", snapshot);
    return ERROR_INVALID_HANDLE;
}

LONG NTAPI StandInReflection(HANDLE process, ULONG flags, PVOID, PVOID, HANDLE, PVOID information) {
    TakeTime();
    wchar_t image[MAX_PATH] = {};
    DWORD length = MAX_PATH;
    if (!QueryFullProcessImageNameW(process, 0, image, &length)) return static_cast<LONG>(0xC0000001);
    wchar_t commandLine[MAX_PATH + 16] = {};
    _snwprintf(commandLine, MAX_PATH + 15, L"\"%ls\" clone", image);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child = {};
    if (!CreateProcessW(image, commandLine, nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &child))
        return static_cast<LONG>(0xC0000001);
    HANDLE ours = nullptr;
    DuplicateHandle(GetCurrentProcess(), child.hProcess, GetCurrentProcess(), &ours, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    {
        std::lock_guard<std::mutex> hold(g_Lock);
        g_Clones.push_back(ours);
    }
    auto* result = static_cast<ProcessReflectionInformation*>(information);
    result->ReflectionProcessHandle = child.hProcess;
    result->ReflectionThreadHandle = child.hThread;
    result->ReflectionClientId.UniqueProcess = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(child.dwProcessId));
    result->ReflectionClientId.UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(child.dwThreadId));
    Log("reflect %lu flags %lX clone %lu\n", GetProcessId(process), flags, child.dwProcessId);
    return 0;
}

LONG NTAPI StandInReflectionFails(HANDLE process, ULONG, PVOID, PVOID, HANDLE, PVOID) {
    Log("reflect-failed %lu\n", GetProcessId(process));
    return static_cast<LONG>(0xC0000022);
}

// At the end of the program: how every clone ended, and nothing left running.
struct CloneReport {
    ~CloneReport() {
        std::lock_guard<std::mutex> hold(g_Lock);
        for (HANDLE clone : g_Clones) {
            DWORD code = 0;
            GetExitCodeProcess(clone, &code);
            Log("clone %lu exit %lu\n", GetProcessId(clone), code);
            if (code == STILL_ACTIVE) TerminateProcess(clone, 1);
            CloseHandle(clone);
        }
        for (HANDLE snapshot : g_Snapshots) Log("not-freed %p\n", snapshot);
    }
} g_CloneReport;

CloneEntryPoints StandInEntries() {
    char mode[32] = {};
    GetEnvironmentVariableA("CORVANE_FAKE_CLONE", mode, sizeof(mode));
    CloneEntryPoints entries;
    if (strcmp(mode, "pss") == 0) {
        entries.PssCaptureSnapshot = StandInCapture;
        entries.PssFreeSnapshot = StandInFree;
    } else if (strcmp(mode, "pss-fail") == 0) {
        entries.PssCaptureSnapshot = StandInCaptureFails;
        entries.PssFreeSnapshot = StandInFree;
    } else if (strcmp(mode, "reflection") == 0) {
        entries.RtlCreateProcessReflection = StandInReflection;
    } else if (strcmp(mode, "reflection-fail") == 0) {
        entries.RtlCreateProcessReflection = StandInReflectionFails;
    }
    return entries;
}

const bool g_Installed = [] {
    g_CloneEntrySource = StandInEntries;
    return true;
}();

}  // namespace
