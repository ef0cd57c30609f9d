// The one process-list query: how it grows, which answers make it grow, and
// where it stops; then the real query of this platform.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/process_list.h"

namespace {

struct ScriptedQuery {
    std::vector<LONG> Answers;  // one per call; the last repeats
    std::vector<ULONG> Lengths;
};
ScriptedQuery* g_Query = nullptr;

LONG NTAPI Scripted(ULONG infoClass, PVOID buffer, ULONG length, PULONG) {
    EXPECT_EQ(infoClass, kProcessInformationClass);
    g_Query->Lengths.push_back(length);
    const size_t call = g_Query->Lengths.size() - 1;
    const LONG answer = g_Query->Answers[call < g_Query->Answers.size() ? call : g_Query->Answers.size() - 1];
    if (answer == 0) static_cast<BYTE*>(buffer)[0] = 0x5A;
    return answer;
}

TEST(QueryProcessList, GrowsOnlyWhileTheListDoesNotFit) {
    constexpr LONG kLengthMismatch = static_cast<LONG>(0xC0000004);
    constexpr LONG kBufferTooSmall = static_cast<LONG>(0xC0000023);
    constexpr LONG kBufferOverflow = static_cast<LONG>(0x80000005);
    const ULONG first = kProcessListInitialBytes;
    const struct {
        const char* name;
        std::vector<LONG> answers;
        bool ok;
        std::vector<ULONG> lengths;
    } cases[] = {
        {"fits at once", {0}, true, {first}},
        // Every "does not fit" answer of the platform grows the buffer.
        {"three kinds of too small", {kLengthMismatch, kBufferTooSmall, kBufferOverflow, 0}, true,
         {first, first * 4, first * 16, first * 64}},
        // Any other failure would repeat for ever: stop at once.
        {"access denied", {static_cast<LONG>(0xC0000022)}, false, {first}},
        // A list that never fits stops at the cap.
        {"never fits", {kLengthMismatch}, false, {first, first * 4, first * 16, first * 64, first * 256, first * 1024}},
    };
    for (const auto& c : cases) {
        ScriptedQuery query{c.answers, {}};
        g_Query = &query;
        std::unique_ptr<BYTE[]> buffer;
        ULONG size = 0;
        EXPECT_EQ(QueryProcessList(Scripted, buffer, size), c.ok) << c.name;
        EXPECT_EQ(query.Lengths, c.lengths) << c.name;
        if (c.ok) {
            ASSERT_TRUE(buffer) << c.name;
            EXPECT_EQ(size, c.lengths.back()) << c.name;
            EXPECT_EQ(buffer[0], 0x5A) << c.name;
        } else {
            EXPECT_FALSE(buffer) << c.name;
            EXPECT_EQ(size, 0u) << c.name;
        }
        g_Query = nullptr;
    }
}

TEST(QueryProcessList, RealListHoldsThisProcess) {
    std::unique_ptr<BYTE[]> buffer;
    ULONG size = 0;
    ASSERT_TRUE(QueryProcessList(ResolveNtQuerySystemInformation(), buffer, size));
    bool found = false;
    for (ULONG offset = 0; offset + 96 <= size;) {
        ULONG next = 0;
        ULONG_PTR pid = 0;
        memcpy(&next, buffer.get() + offset, sizeof(next));
        // UniqueProcessId of the record (x64 layout; x86 at 68).
        memcpy(&pid, buffer.get() + offset + (sizeof(void*) == 8 ? 80 : 68), sizeof(pid));
        if (pid == GetCurrentProcessId()) found = true;
        if (next == 0) break;
        offset += next;
    }
    EXPECT_TRUE(found);
    EXPECT_FALSE(QueryProcessList(nullptr, buffer, size));
}

}  // namespace

// The kept buffer of a caller that asks every second: tried at the length
// it has, grown only while the list does not fit, and not reallocated once
// it fits.
TEST(QueryProcessListInto, ReusesTheBufferOnceItFits) {
    constexpr LONG kLengthMismatch = static_cast<LONG>(0xC0000004);
    constexpr LONG kAccessDenied = static_cast<LONG>(0xC0000022);
    const ULONG first = kProcessListInitialBytes;
    ScriptedQuery query;
    g_Query = &query;
    std::unique_ptr<BYTE[]> buffer;
    ULONG capacity = 0;

    query.Answers = {kLengthMismatch, 0};
    ASSERT_TRUE(QueryProcessListInto(Scripted, buffer, capacity));
    EXPECT_EQ(query.Lengths, (std::vector<ULONG>{first, first * 4}));
    EXPECT_EQ(capacity, first * 4);
    const BYTE* kept = buffer.get();

    // The next samples: one call each, in the same buffer.
    for (int sample = 0; sample < 3; ++sample) {
        query.Lengths.clear();
        query.Answers = {0};
        ASSERT_TRUE(QueryProcessListInto(Scripted, buffer, capacity));
        EXPECT_EQ(query.Lengths, (std::vector<ULONG>{first * 4}));
        EXPECT_EQ(buffer.get(), kept);
        EXPECT_EQ(buffer[0], 0x5A);
    }

    // Another failure is not retried, and the buffer stays for next time.
    query.Lengths.clear();
    query.Answers = {kAccessDenied};
    EXPECT_FALSE(QueryProcessListInto(Scripted, buffer, capacity));
    EXPECT_EQ(query.Lengths.size(), 1u);
    EXPECT_EQ(capacity, first * 4);
    EXPECT_FALSE(QueryProcessListInto(nullptr, buffer, capacity));
    g_Query = nullptr;
}
