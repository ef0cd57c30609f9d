/*
 * Answers whether a process runs under WOW64, through an entry point looked up at run time. The
 * self check is the general query applied to the current process.
 */
#include "platform/wow64.h"

namespace {

using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);

IsWow64ProcessFn ResolveIsWow64Process() {
    // The lookup runs once, on the first call, and a null result is remembered too.
    static const IsWow64ProcessFn function = [] {
        HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
        return kernel32 == nullptr
                   ? nullptr
                   : reinterpret_cast<IsWow64ProcessFn>(GetProcAddress(kernel32, "IsWow64Process"));
    }();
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
