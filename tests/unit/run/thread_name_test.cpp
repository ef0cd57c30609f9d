/*
 * Checks that SetThreadName names the thread that calls it, by reading the name back on that same
 * thread through GetThreadDescription. Worker threads store what they read in variables of the
 * test, which looks at them only after join, so no lock is needed.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>

#include "run/thread_name.h"

namespace {

using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE thread, PWSTR* description);

std::wstring CurrentDescription() {
    auto get = reinterpret_cast<GetThreadDescriptionFn>(
        GetProcAddress(GetModuleHandleW(L"Kernel32.dll"), "GetThreadDescription"));
    // The placeholder texts differ from the names the tests expect, so a failed read fails their
    // EXPECT_EQ.
    if (get == nullptr) return L"<no GetThreadDescription>";
    PWSTR text = nullptr;
    if (FAILED(get(GetCurrentThread(), &text)) || text == nullptr) return L"<failed>";
    std::wstring description = text;
    LocalFree(text);
    return description;
}

TEST(SetThreadName, NamesTheCallingThreadOnly) {
    ASSERT_EQ(ResolveThreadNameEntryPoints(), S_OK);
    std::wstring named, other;
    std::thread first([&] {
        SetThreadName(L"Corvane Dump Engine");
        named = CurrentDescription();
        // A later call renames: a dump thread takes its trigger message.
        SetThreadName(L"*** Manual dump");
        other = CurrentDescription();
    });
    first.join();
    EXPECT_EQ(named, L"Corvane Dump Engine");
    EXPECT_EQ(other, L"*** Manual dump");
    // Runs on the test's own thread, which must not have taken the worker's name.
    EXPECT_NE(CurrentDescription(), L"*** Manual dump");
}

TEST(SetThreadName, ThreadsNamingThemselvesAtOnceAreAllNamed) {
    // Threads started together, as the monitors are: none of them may see
    // the resolution half done and stay unnamed.
    constexpr int kThreads = 8;
    // Manual reset, so one SetEvent releases all eight threads, even those that have not reached
    // the wait yet.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(go, nullptr);
    std::wstring names[kThreads];
    std::thread threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value, since the loop changes it while the thread runs.
        threads[i] = std::thread([&, i] {
            WaitForSingleObject(go, INFINITE);
            SetThreadName((L"Corvane Test " + std::to_wstring(i)).c_str());
            names[i] = CurrentDescription();
        });
    }
    SetEvent(go);
    for (std::thread& t : threads) t.join();
    CloseHandle(go);
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(names[i], L"Corvane Test " + std::to_wstring(i));
}

TEST(SetThreadName, ResolutionIsStored) {
    EXPECT_EQ(ResolveThreadNameEntryPoints(), ResolveThreadNameEntryPoints());
    SetThreadName(nullptr);  // ignored
}

}  // namespace
