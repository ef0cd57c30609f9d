// A process of the test's own that never runs: this test program started
// suspended (it would only list its tests). Its handles are the caller's to
// end and close; both are null when it could not be started.
#pragma once

#include <windows.h>

#include <string>

inline PROCESS_INFORMATION StartSuspendedCopy() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" --gtest_list_tests";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process))
        return PROCESS_INFORMATION{};
    return process;
}
