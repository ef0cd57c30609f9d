#include "platform/wow64.h"

#include "platform/get_function.h"

namespace {

using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);

IsWow64ProcessFn ResolveIsWow64Process() {
    static const IsWow64ProcessFn function = GetFunction<IsWow64ProcessFn>(L"kernel32.dll", "IsWow64Process");
    return function;
}

}  // namespace

bool QueryWow64Process(HANDLE process, bool& wow64) {
    wow64 = false;
    IsWow64ProcessFn isWow64 = ResolveIsWow64Process();
    if (isWow64 == nullptr) return false;
    BOOL result = FALSE;
    if (!isWow64(process, &result)) return false;
    wow64 = result != FALSE;
    return true;
}

bool IsWow64Self() {
    bool wow64 = false;
    // A failed query counts as not running under WOW64.
    return QueryWow64Process(GetCurrentProcess(), wow64) && wow64;
}
