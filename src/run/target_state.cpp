#include "run/target_state.h"

#include <utility>

#include "platform/handles.h"

DWORD g_TargetPid = 0;
const wchar_t* g_TargetName = nullptr;
wchar_t* g_TargetImagePath = nullptr;
HANDLE g_TargetProcess = INVALID_HANDLE_VALUE;
HANDLE g_TargetMainThread = INVALID_HANDLE_VALUE;

bool TargetProcessOpen() {
    return g_TargetProcess != nullptr && g_TargetProcess != INVALID_HANDLE_VALUE;
}

void CloseTargetProcess() {
    if (!TargetProcessOpen()) return;
    const UniqueHandle process(std::exchange(g_TargetProcess, INVALID_HANDLE_VALUE));
}
