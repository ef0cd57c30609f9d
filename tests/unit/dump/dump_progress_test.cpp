#include <gtest/gtest.h>

#include <string>

#include "dump/dump_progress.h"

namespace {

TEST(DumpProgressText, MegabytesWrittenAndTheShareOfAnEstimate) {
    const struct {
        ULONG64 written;
        ULONG64 estimate;
        const wchar_t* text;
    } cases[] = {
        // No estimate: megabytes only, counted as in the completion line.
        {0, 0, L"Dump 3 writing: 0 MB written"},
        {1, 0, L"Dump 3 writing: 1 MB written"},
        {1024001, 0, L"Dump 3 writing: 2 MB written"},
        // With an estimate: the share, rounded down.
        {0, 64 * 1024000ull, L"Dump 3 writing: 0 MB written (0% of about 64 MB)"},
        {16 * 1024000ull, 64 * 1024000ull, L"Dump 3 writing: 16 MB written (25% of about 64 MB)"},
        // A file that outgrows the estimate is never shown as done before the
        // write has ended.
        {64 * 1024000ull, 64 * 1024000ull, L"Dump 3 writing: 64 MB written (99% of about 64 MB)"},
        {80 * 1024000ull, 64 * 1024000ull, L"Dump 3 writing: 80 MB written (99% of about 64 MB)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComposeProgressText(3, c.written, c.estimate), c.text) << c.written << " of " << c.estimate;
    }
}

// The full-dump estimate counts committed, readable memory and nothing else.
TEST(DumpProgressEstimate, CountsCommittedReadableMemoryOnly) {
    constexpr SIZE_T kBytes = 16 << 20;
    const ULONG64 before = CommittedMemoryOf(GetCurrentProcess());

    void* reserved = VirtualAlloc(nullptr, kBytes, MEM_RESERVE, PAGE_READWRITE);
    void* noAccess = VirtualAlloc(nullptr, kBytes, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(reserved, nullptr);
    ASSERT_NE(noAccess, nullptr);
    EXPECT_EQ(CommittedMemoryOf(GetCurrentProcess()), before);

    void* committed = VirtualAlloc(nullptr, kBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(committed, nullptr);
    EXPECT_EQ(CommittedMemoryOf(GetCurrentProcess()), before + kBytes);

    const volatile bool stop = true;
    EXPECT_EQ(CommittedMemoryOf(GetCurrentProcess(), &stop), 0u);

    VirtualFree(committed, 0, MEM_RELEASE);
    VirtualFree(noAccess, 0, MEM_RELEASE);
    VirtualFree(reserved, 0, MEM_RELEASE);
}

}  // namespace
