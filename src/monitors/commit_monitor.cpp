// CommitThreadProc: samples PagefileUsage through GetProcessMemoryInfo.
#include "monitors/commit_monitor.h"

#include <psapi.h>

#include <cwchar>

#include "diag/file_log.h"
#include "diag/output.h"
#include "dump/dump_request.h"
#include "dump/dump_trigger.h"
#include "monitors/monitor_threads.h"
#include "monitors/pause.h"
#include "platform/get_function.h"
#include "run/configuration.h"
#include "run/target_state.h"
#include "run/thread_name.h"

namespace {

using GetProcessMemoryInfoFn = BOOL(WINAPI*)(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD size);

}  // namespace

// The shift divides by 1048576 and rounds down: 104857599 bytes, one short of 100 MB, count as 99.
DWORD CommitMegabytes(SIZE_T bytes) {
    return static_cast<DWORD>(static_cast<ULONG64>(bytes) >> 20);
}

// The two directions meet without overlapping: with a threshold of 100, a value of 100 triggers
// only the upper check and 99 only the lower one.
bool CommitConditionMet(DWORD valueMb, DWORD thresholdMb, bool below) {
    return below ? valueMb < thresholdMb : valueMb >= thresholdMb;
}

std::wstring FormatCommitLine(DWORD valueMb) {
    wchar_t line[64] = {};
    // Pads the number to seven places so that the lines align: 250 is printed after four spaces.
    _snwprintf(line, 64 - 1, L"Commit: % 7dMb\n", static_cast<int>(valueMb));
    return line;
}

DWORD WINAPI CommitThreadProc(LPVOID parameter) {
    LogThreadEntry(":CommitThreadProc Enter");
    if (parameter == nullptr) return 0xFFFFFFFF;
    MonitorConfiguration& config = *static_cast<MonitorConfiguration*>(parameter);
    SetThreadName(L"Corvane Memory Commit");

    // Never freed: the monitor uses it until the process ends.
    HMODULE psapi = LoadLibraryW(L"psapi.dll");
    auto getProcessMemoryInfo = GetFunction<GetProcessMemoryInfoFn>(psapi, "GetProcessMemoryInfo");
    if (getProcessMemoryInfo == nullptr) return 0xFFFFFFFF;

    const DWORD seconds = static_cast<DWORD>(config.ThresholdSeconds);
    RunSampleLoop(config, seconds, [&] {
        // A sample that cannot be taken is skipped.
        PROCESS_MEMORY_COUNTERS counters = {};
        if (!getProcessMemoryInfo(g_TargetProcess, &counters, sizeof(counters))) return false;
        DWORD value = CommitMegabytes(counters.PagefileUsage);
        if (!CommitConditionMet(value, config.CommitThreshold, config.CommitBelow)) return false;
        pmwprintf(false, true, L"%s", FormatCommitLine(value).c_str());
        CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
        TriggerCommit(request, config.CommitBelow, static_cast<int>(value), static_cast<int>(config.CommitThreshold),
                      static_cast<int>(seconds));
        Release(request);
        return true;
    });

    LogThreadEntry(":CommitThreadProc Exit");
    return 0;
}
