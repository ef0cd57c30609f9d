// The check of a written dump against files built byte by byte: a whole
// minidump of each memory-list form, then the ways a write can leave one
// that is not whole.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../support/folder_files.h"
#include "../support/suspended_copy.h"
#include "dump/dump_check.h"

namespace {

using Bytes = std::vector<unsigned char>;

void Put32(Bytes& bytes, size_t at, ULONG32 value) { memcpy(&bytes[at], &value, 4); }
void Put64(Bytes& bytes, size_t at, ULONG64 value) { memcpy(&bytes[at], &value, 8); }

// header (32) | directory: system info, memory list (12 each) | system
// info (56) | the memory list and its data.
// Mini: 4 + 2 x 16 descriptors, then two ranges of 0x40 and 0x20 bytes.
// Full: 16 + 2 x 16 descriptors, then the data of both ranges from BaseRva.
Bytes BuildDump(bool full) {
    const size_t directory = 32, systemInfo = directory + 2 * 12, list = systemInfo + 56;
    const size_t listBytes = full ? 16 + 2 * 16 : 4 + 2 * 16;
    const size_t data = list + listBytes;
    Bytes bytes(data + 0x40 + 0x20, 0xCC);
    Put32(bytes, 0, 0x504D444D);
    Put32(bytes, 4, 0x0000A793);
    Put32(bytes, 8, 2);
    Put32(bytes, 12, directory);
    Put32(bytes, directory + 0, 7);  // SystemInfoStream
    Put32(bytes, directory + 4, 56);
    Put32(bytes, directory + 8, systemInfo);
    Put32(bytes, directory + 12, full ? 9 : 5);
    Put32(bytes, directory + 16, listBytes);
    Put32(bytes, directory + 20, list);
    if (full) {
        Put64(bytes, list, 2);
        Put64(bytes, list + 8, data);
        Put64(bytes, list + 16, 0x10000);
        Put64(bytes, list + 24, 0x40);
        Put64(bytes, list + 32, 0x20000);
        Put64(bytes, list + 40, 0x20);
    } else {
        Put32(bytes, list, 2);
        Put64(bytes, list + 4, 0x10000);
        Put32(bytes, list + 12, 0x40);
        Put32(bytes, list + 16, data);
        Put64(bytes, list + 20, 0x20000);
        Put32(bytes, list + 28, 0x20);
        Put32(bytes, list + 32, data + 0x40);
    }
    return bytes;
}

bool ReadBytes(void* context, ULONG64 offset, void* buffer, DWORD bytes) {
    const Bytes& file = *static_cast<const Bytes*>(context);
    if (offset > file.size() || bytes > file.size() - offset) return false;
    memcpy(buffer, file.data() + offset, bytes);
    return true;
}

DumpCheckResult Check(const Bytes& file) {
    return CheckDumpLayout(ReadBytes, const_cast<Bytes*>(&file), file.size());
}

// A compressed kind's check of that file, with `room` bytes left on its volume.
DumpCheckResult CheckCompressed(const Bytes& file, ULONG64 room) {
    return CheckCompressedDump(Check(file), file.size(), room);
}

const wchar_t kNotWhole[] = L"The dump file is not whole: ";

TEST(DumpCheck, WholeDumpsOfBothListFormsPass) {
    for (bool full : {false, true}) {
        DumpCheckResult result = Check(BuildDump(full));
        EXPECT_TRUE(result.Whole) << full << " " << std::string(result.Reason.begin(), result.Reason.end());
        EXPECT_EQ(result.Reason, L"");
    }
}

TEST(DumpCheck, WhatAWriteCanLeaveIsNamed) {
    const struct {
        const char* name;
        bool full;
        std::function<void(Bytes&)> damage;
        DWORD error;
        std::wstring reason;
    } cases[] = {
        {"empty file (a full disk before the first byte)", false, [](Bytes& b) { b.clear(); }, ERROR_HANDLE_EOF,
         L"it has 0 bytes, fewer than a dump header.\n"},
        {"no signature", false, [](Bytes& b) { b[0] = 'X'; }, ERROR_FILE_CORRUPT,
         L"it does not begin with a minidump header.\n"},
        {"cut in the directory", false, [](Bytes& b) { b.resize(40); }, ERROR_HANDLE_EOF,
         L"the stream directory ends at byte 56 of a file of 40 bytes.\n"},
        {"cut in the first stream", false, [](Bytes& b) { b.resize(100); }, ERROR_HANDLE_EOF,
         L"stream 1 (type 7) ends at byte 112 of a file of 100 bytes.\n"},
        {"cut in the memory list", false, [](Bytes& b) { b.resize(130); }, ERROR_HANDLE_EOF,
         L"stream 2 (type 5) ends at byte 148 of a file of 130 bytes.\n"},
        {"cut in the data of the last range", false, [](Bytes& b) { b.resize(b.size() - 1); }, ERROR_HANDLE_EOF,
         L"memory range 2 of 2 ends at byte 244 of a file of 243 bytes.\n"},
        {"cut in the full-memory data (a killed target, a full disk)", true,
         [](Bytes& b) { b.resize(b.size() - 0x30); }, ERROR_HANDLE_EOF,
         L"its full-memory list describes data up to byte 256, but the file has 208 bytes.\n"},
        {"full-memory data start past the end", true, [](Bytes& b) { Put64(b, 112 + 8, 0x10000); },
         ERROR_HANDLE_EOF, L"the memory data ends at byte 65536 of a file of 256 bytes.\n"},
        {"a range count no file could hold", true, [](Bytes& b) { Put64(b, 112, 1ull << 60); }, ERROR_HANDLE_EOF,
         L"its full-memory list counts 1152921504606846976 ranges, more than a file of 256 bytes can hold.\n"},
        {"a range size that wraps the sum", true, [](Bytes& b) { Put64(b, 112 + 24, ~0ull - 8); },
         ERROR_HANDLE_EOF,
         L"its full-memory list describes data up to byte 18446744073709551615, but the file has 256 bytes.\n"},
    };
    for (const auto& c : cases) {
        Bytes file = BuildDump(c.full);
        c.damage(file);
        DumpCheckResult result = Check(file);
        EXPECT_FALSE(result.Whole) << c.name;
        EXPECT_EQ(result.Error, c.error) << c.name;
        EXPECT_EQ(result.Reason, kNotWhole + c.reason) << c.name;
    }
}

TEST(DumpCheck, CompressedKindFailsOnlyOnWhatHoldsForAnyFormat) {
    // Its format is not known: a file that is no minidump at all, one whose
    // full-memory list describes more than it holds (compressed data is
    // shorter) and one whose stream sizes run past its end are all kept
    // while the volume has room.
    Bytes foreign(64, 0x5A);
    Bytes shorter = BuildDump(true);
    shorter.resize(shorter.size() - 0x30);
    Bytes sizes = BuildDump(false);
    Put32(sizes, 32 + 4, 0x10000);
    for (const Bytes* file : {&foreign, &shorter, &sizes}) {
        EXPECT_FALSE(Check(*file).Whole);
        const DumpCheckResult result = CheckCompressed(*file, 4096);
        EXPECT_TRUE(result.Whole) << std::string(result.Reason.begin(), result.Reason.end());
    }
    // A whole plain minidump (what Wine writes) passes with or without room.
    EXPECT_TRUE(CheckCompressed(BuildDump(true), 0).Whole);

    // No dump of any format is empty.
    DumpCheckResult empty = CheckCompressed(Bytes{}, 4096);
    EXPECT_FALSE(empty.Whole);
    EXPECT_EQ(empty.Reason, std::wstring(kNotWhole) + L"it has 0 bytes, fewer than a dump header.\n");

    // With no room left the write ran out of space.
    DumpCheckResult full = CheckCompressed(shorter, 0);
    EXPECT_FALSE(full.Whole);
    EXPECT_EQ(full.Error, static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(full.Reason, std::wstring(kNotWhole) +
                               L"the dump folder's volume is full, and the file does not read as a whole minidump "
                               L"(its full-memory list describes data up to byte 256, but the file has 208 bytes).\n");
}

TEST(DumpCheck, UnreadableFileIsNotWhole) {
    const Bytes file = BuildDump(false);
    auto refuse = [](void*, ULONG64, void*, DWORD) { return false; };
    DumpCheckResult result = CheckDumpLayout(refuse, nullptr, file.size());
    EXPECT_FALSE(result.Whole);
    EXPECT_EQ(result.Error, static_cast<DWORD>(ERROR_READ_FAULT));
    EXPECT_EQ(result.Reason, std::wstring(kNotWhole) + L"it cannot be read back at byte 0.\n");
}

// The same check through a real file handle, as the writer calls it.
TEST(DumpCheck, OpenFileIsReadWhereverItsPointerStands) {
    const std::wstring path = FreshTempName(L"corvane-check") + L".dmp";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const Bytes bytes = BuildDump(true);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    EXPECT_TRUE(CheckDumpFile(file, false, 0).Whole);

    LARGE_INTEGER cut = {};
    cut.QuadPart = static_cast<LONGLONG>(bytes.size() - 1);
    ASSERT_TRUE(SetFilePointerEx(file, cut, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file));
    DumpCheckResult result = CheckDumpFile(file, false, 0);
    EXPECT_FALSE(result.Whole);
    EXPECT_EQ(result.Reason, std::wstring(kNotWhole) +
                                 L"its full-memory list describes data up to byte 256, but the file has 255 bytes.\n");
    CloseHandle(file);
}

void EndProcess(const PROCESS_INFORMATION& process) {
    TerminateProcess(process.hProcess, 7);
    WaitForSingleObject(process.hProcess, 10000);
}

TEST(DumpCheck, TargetMustNotEndBeforeTheLibraryReturned) {
    // Decided by the exit time against the return, not by whether the
    // process still runs when the check comes.
    const PROCESS_INFORMATION during = StartSuspendedCopy();
    const PROCESS_INFORMATION after = StartSuspendedCopy();
    const PROCESS_INFORMATION running = StartSuspendedCopy();
    ASSERT_NE(during.hProcess, nullptr);
    ASSERT_NE(after.hProcess, nullptr);
    ASSERT_NE(running.hProcess, nullptr);

    EndProcess(during);
    Sleep(20);  // a clock tick or more between the end and the return
    const ULONG64 returnedAt = SystemClockNow();
    Sleep(20);
    EndProcess(after);

    const struct {
        const char* name;
        bool runningBefore;
        HANDLE process;
        bool whole;
    } cases[] = {
        {"ended before the return", true, during.hProcess, false},
        {"ended just after the return", true, after.hProcess, true},
        {"still running", true, running.hProcess, true},
        // Already ending when the write began (a termination dump): its
        // exit is not the write's fault.
        {"not running when the write began", false, during.hProcess, true},
        {"no process", true, nullptr, true},
    };
    for (const auto& c : cases) {
        DumpCheckResult result = CheckTargetLived(c.runningBefore, c.process, returnedAt);
        EXPECT_EQ(result.Whole, c.whole) << c.name;
        if (!c.whole) {
            EXPECT_EQ(result.Error, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
            EXPECT_EQ(result.Reason, L"Target process ended while the dump was written.\n");
        }
    }
    EXPECT_TRUE(ProcessRunning(running.hProcess));
    EXPECT_FALSE(ProcessRunning(after.hProcess));
    EXPECT_FALSE(ProcessRunning(INVALID_HANDLE_VALUE));
    EndProcess(running);
    for (const PROCESS_INFORMATION* p : {&during, &after, &running}) {
        CloseHandle(p->hThread);
        CloseHandle(p->hProcess);
    }
}

}  // namespace
