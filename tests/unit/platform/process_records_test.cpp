// The typed records of the process list: a record is read only where it
// fits whole, the threads behind it are found at their place, and the
// records of this platform's real list name this process and its threads.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/process_list.h"

namespace {

// Two processes, the first with two threads, as the system lays them out.
std::vector<BYTE> TwoProcesses() {
    const ULONG first = sizeof(NtProcessRecord) + 2 * sizeof(NtThreadRecord);
    std::vector<BYTE> list(first + sizeof(NtProcessRecord), 0);
    NtProcessRecord process = {};
    process.NextEntryOffset = first;
    process.NumberOfThreads = 2;
    process.UserTime = 300;
    process.KernelTime = 40;
    process.UniqueProcessId = 1234;
    process.InheritedFromUniqueProcessId = 99;
    memcpy(list.data(), &process, sizeof(process));
    for (ULONG i = 0; i < 2; ++i) {
        NtThreadRecord thread = {};
        thread.ThreadId = 70 + i;
        thread.KernelTime = 5 + i;
        memcpy(list.data() + sizeof(process) + i * sizeof(thread), &thread, sizeof(thread));
    }
    NtProcessRecord second = {};
    second.UniqueProcessId = 5678;
    memcpy(list.data() + first, &second, sizeof(second));
    return list;
}

TEST(ProcessRecords, ReadWhereTheyFitWhole) {
    const std::vector<BYTE> list = TwoProcesses();
    const ULONG size = static_cast<ULONG>(list.size());
    NtProcessRecord process = {};
    ASSERT_TRUE(ReadProcessRecord(list.data(), size, 0, process));
    EXPECT_EQ(process.UniqueProcessId, 1234u);
    EXPECT_EQ(process.InheritedFromUniqueProcessId, 99u);
    EXPECT_EQ(process.UserTime + process.KernelTime, 340);
    // The shared offsets are those of the typed record.
    ULONG_PTR pid = 0;
    memcpy(&pid, list.data() + kProcessIdOffset, sizeof(pid));
    EXPECT_EQ(pid, 1234u);

    NtThreadRecord thread = {};
    ASSERT_TRUE(ReadThreadRecord(list.data(), size, 0, 1, thread));
    EXPECT_EQ(thread.ThreadId, 71u);
    EXPECT_EQ(thread.KernelTime, 6);

    ASSERT_TRUE(ReadProcessRecord(list.data(), size, process.NextEntryOffset, process));
    EXPECT_EQ(process.UniqueProcessId, 5678u);

    const struct {
        const char* name;
        ULONG size;
        ULONG offset;
    } shortLists[] = {
        {"offset past the end", size, size + 1},
        {"record cut at the end", size, size - static_cast<ULONG>(sizeof(NtProcessRecord)) + 1},
        {"list shorter than one record", sizeof(NtProcessRecord) - 1, 0},
    };
    for (const auto& c : shortLists) EXPECT_FALSE(ReadProcessRecord(list.data(), c.size, c.offset, process)) << c.name;
    // The second process has no room for a thread record behind it.
    EXPECT_FALSE(ReadThreadRecord(list.data(), size, sizeof(NtProcessRecord) + 2 * sizeof(NtThreadRecord), 0, thread));
    EXPECT_FALSE(ReadThreadRecord(list.data(), sizeof(NtProcessRecord) + sizeof(NtThreadRecord) - 1, 0, 0, thread));
    EXPECT_FALSE(ReadProcessRecord(nullptr, size, 0, process));
}

TEST(ProcessRecords, TheRealListNamesThisProcessAndThisThread) {
    std::unique_ptr<BYTE[]> buffer;
    ULONG size = 0;
    ASSERT_TRUE(QueryProcessList(ResolveNtQuerySystemInformation(), buffer, size));
    bool foundProcess = false, foundThread = false;
    NtProcessRecord process = {};
    for (ULONG offset = 0; ReadProcessRecord(buffer.get(), size, offset, process); offset += process.NextEntryOffset) {
        if (process.UniqueProcessId == GetCurrentProcessId()) {
            foundProcess = true;
            EXPECT_GT(process.NumberOfThreads, 0u);
            NtThreadRecord thread = {};
            for (ULONG i = 0; i < process.NumberOfThreads && ReadThreadRecord(buffer.get(), size, offset, i, thread); ++i)
                if (thread.ThreadId == GetCurrentThreadId()) foundThread = true;
            // The image name is this program's.
            std::wstring name(reinterpret_cast<const wchar_t*>(process.ImageName.Buffer),
                              process.ImageName.Length / sizeof(wchar_t));
            EXPECT_NE(name.find(L"unit_platform"), std::wstring::npos);
        }
        if (process.NextEntryOffset == 0) break;
    }
    EXPECT_TRUE(foundProcess);
    EXPECT_TRUE(foundThread);
}

}  // namespace
