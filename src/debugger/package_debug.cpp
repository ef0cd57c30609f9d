// The package-debug instance's start and its one end: resume the process the
// platform created, remove the registration that started this instance.
#include "debugger/package_debug.h"

#include <cwchar>

#include "debugger/package_launch.h"
#include "diag/output.h"
#include "platform/handles.h"
#include "run/configuration.h"
#include "run/package.h"

namespace {

PackageDebugStart g_Start;
volatile LONG g_Resumed = 0;
volatile LONG g_Ended = 0;

bool IsOptionNamed(const wchar_t* argument, const wchar_t* name) {
    return argument != nullptr && (argument[0] == L'-' || argument[0] == L'/') && _wcsicmp(argument + 1, name) == 0;
}

// A decimal process or thread id: digits only, no sign, not 0, fits 32 bits.
bool ReadId(const wchar_t* text, DWORD& id) {
    if (text == nullptr || text[0] == L'\0') return false;
    unsigned long long value = 0;
    for (const wchar_t* c = text; *c != L'\0'; ++c) {
        if (*c < L'0' || *c > L'9') return false;
        value = value * 10 + static_cast<unsigned>(*c - L'0');
        if (value > 0xFFFFFFFFull) return false;
    }
    if (value == 0) return false;
    id = static_cast<DWORD>(value);
    return true;
}

}  // namespace

bool FindPackageDebugStart(int argc, const wchar_t* const* argv, PackageDebugStart& start) {
    start = {};
    // ... -y <folder> <package> -p <pid> -tid <tid>: the last seven.
    if (argv == nullptr || argc < 8) return false;
    const wchar_t* const* tail = argv + (argc - 7);
    // After -x everything belongs to the program to launch.
    for (int i = 1; i < argc - 7; ++i) {
        if (IsOptionNamed(argv[i], L"x")) return false;
    }
    DWORD processId = 0;
    DWORD threadId = 0;
    if (!IsOptionNamed(tail[0], L"y") || !IsOptionNamed(tail[3], L"p") || !ReadId(tail[4], processId) ||
        !IsOptionNamed(tail[5], L"tid") || !ReadId(tail[6], threadId) || tail[2] == nullptr || tail[2][0] == L'\0') {
        return false;
    }
    start.Package = tail[2];
    start.ProcessId = processId;
    return true;
}

void BeginPackageDebugging(const PackageDebugStart& start) {
    g_Start = start;
}

void ResumePackageProcess() {
    if (g_Start.ProcessId == 0 || InterlockedExchange(&g_Resumed, 1) != 0) return;
    // A handle of its own: the target's may be closed or never opened.
    UniqueHandle process(
        OpenProcess(PROCESS_SUSPEND_RESUME | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, g_Start.ProcessId));
    if (!process) return;
    ResumeTargetProcess(process.get(), true);
}

void EndPackageDebugging(const MonitorConfiguration& config) {
    if (g_Start.Package == nullptr || !config.ActiveInstance) return;
    ResumePackageProcess();
    if (InterlockedExchange(&g_Ended, 1) != 0) return;
    if (SUCCEEDED(DisablePackageDebugging(g_Start.Package))) {
        PlainPrint(L"--- Store Package ---\n");
        pmwprintf(false, false, L"Disabled: %s\n\n", g_Start.Package);
    }
}
