#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "../support/system_time.h"
#include "../support/stdout_capture.h"
#include "dump/dump_file.h"
#include "dump/dump_request.h"
#include "run/configuration.h"
#include "run/target_state.h"
#include "../support/folder_files.h"

namespace {

// Hour 9 and second 5 have one digit, so the expected 093005 also proves the zero padding.
const SYSTEMTIME kDecember17 = MakeSystemTime(2024, 12, 17, 9, 30, 5);

// The order of the replacements shows in the PIDGIN.exe row: PROCESSNAME is replaced first, which
// gives PIDGIN.exe, and the PID step then finds its token in that result and makes it 77GIN.exe. A
// change of the order would leave PIDGIN.exe.
TEST(NamingBase, MaskTokensFolderAndTime) {
    const struct {
        const wchar_t* folder;
        const wchar_t* mask;
        const wchar_t* process;
        DWORD pid;
        // Printed as eight upper-case hex digits, padded with zeros: 0 becomes 00000000, not a
        // single 0.
        DWORD code;
        const wchar_t* expected;
    } cases[] = {
        {L"C:\\dumps", L"PROCESSNAME_YYMMDD_HHMMSS", L"notepad.exe", 1, 0, L"C:\\dumps\\notepad.exe_241217_093005"},
        {L"C:\\dumps\\", L"PROCESSNAME_YYMMDD_HHMMSS", L"notepad.exe", 1, 0, L"C:\\dumps\\notepad.exe_241217_093005"},
        // The letter case of a token does not matter; only its first occurrence is replaced.
        {L"C:\\d", L"crash_pid", L"x.exe", 4242, 0, L"C:\\d\\crash_4242"},
        {L"C:\\d", L"PID_PID", L"x.exe", 4242, 0, L"C:\\d\\4242_PID"},
        // A later token inside the process name is replaced too.
        {L"C:\\d", L"PROCESSNAME", L"PIDGIN.exe", 77, 0, L"C:\\d\\77GIN.exe"},
        {L"C:\\d", L"Exceptioncode-HHmmss-yymmdd", L"x.exe", 1, 0xC0000005, L"C:\\d\\C0000005-093005-241217"},
        {L"C:\\d", L"EXCEPTIONCODE", L"x.exe", 1, 0, L"C:\\d\\00000000"},
        {L"C:\\d", L"EXCEPTIONCODE", L"x.exe", 1, 0xCFFFFFFF, L"C:\\d\\CFFFFFFF"},
        // Without a folder the current one; the drive root gets its backslash.
        {L"", L"PROCESSNAME", L"app.exe", 1, 0, L".\\app.exe"},
        {nullptr, L"PROCESSNAME", L"app.exe", 1, 0, L".\\app.exe"},
        {L"C:", L"PROCESSNAME", L"app.exe", 1, 0, L"C:\\app.exe"},
        // Without a target name the token stays.
        {L"C:\\d", L"PROCESSNAME_PID", nullptr, 9, 0, L"C:\\d\\PROCESSNAME_9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComposeDumpBase(c.folder, c.mask, c.process, c.pid, c.code, kDecember17), c.expected) << c.mask;
    }
}

// The year, month, day, minute and second each have a leading zero to lose here, and hour 23 would
// read 11 on a twelve-hour clock.
TEST(NamingBase, LeadingZerosAndTwentyFourHourClock) {
    EXPECT_EQ(ComposeDumpBase(L"C:\\d", L"YYMMDD_HHMMSS", L"x", 1, 0, MakeSystemTime(2009, 1, 2, 23, 4, 9)),
              L"C:\\d\\090102_230409");
}

TEST(NamingReplaceToken, FirstOccurrenceCaseKeptAndCut) {
    // The first match is the mixed-case PiD at index 1. It becomes 12, the letters around it keep
    // their case, and the later PID stays although it matches exactly.
    wchar_t buffer[32] = L"aPiDb-PID";
    EXPECT_TRUE(ReplaceToken(buffer, 32, L"PID", L"12"));
    EXPECT_STREQ(buffer, L"a12b-PID");
    // A token that does not occur gives false and leaves the buffer as it was; callers can tell
    // this from a replacement by the return value alone.
    EXPECT_FALSE(ReplaceToken(buffer, 32, L"HHMMSS", L"x"));
    EXPECT_STREQ(buffer, L"a12b-PID");
    EXPECT_FALSE(ReplaceToken(nullptr, 32, L"PID", L"1"));
    EXPECT_FALSE(ReplaceToken(buffer, 32, nullptr, L"1"));
    EXPECT_FALSE(ReplaceToken(buffer, 32, L"PID", nullptr));

    // A result longer than the buffer is cut, and the buffer stays terminated.
    wchar_t small[8] = L"x_PID";
    // Uncut, the result would be x_123456789, eleven characters. The buffer of eight holds seven
    // and the terminator, so five digits remain. The call still returns true, so a cut is not
    // reported.
    EXPECT_TRUE(ReplaceToken(small, 8, L"PID", L"123456789"));
    EXPECT_STREQ(small, L"x_12345");
}

TEST(NamingBuildNames, SuffixesAndAttempts) {
    MonitorConfiguration config;
    InitializeConfiguration(config);
    DumpFile full(config, DumpSizeFull);
    BuildNames(full, L"C:\\d\\base", 0, false);
    EXPECT_EQ(full.DumpPath, L"C:\\d\\base.dmp");
    EXPECT_EQ(full.KernelPath, L"C:\\d\\base.Kernel.dmp");
    EXPECT_EQ(full.ClonePath, L"C:\\d\\base.DbgCfg.dmp");
    EXPECT_STREQ(full.KernelPathOrNull(), L"C:\\d\\base.Kernel.dmp");

    BuildNames(full, L"C:\\d\\base", 2, true);
    EXPECT_EQ(full.DumpPath, L"C:\\d\\base-2_Full.dmp");
    EXPECT_EQ(full.KernelPath, L"C:\\d\\base-2_Full.Kernel.dmp");
    EXPECT_EQ(full.ClonePath, L"C:\\d\\base-2_Full.DbgCfg.dmp");

    DumpFile mini(config, DumpSizeMiniPlus);
    BuildNames(mini, L"b", 1, true);
    EXPECT_EQ(mini.DumpPath, L"b-1_MiniPlus.dmp");

    DumpFile fresh(config, DumpSizeMini);
    EXPECT_EQ(fresh.KernelPathOrNull(), nullptr);
    EXPECT_EQ(fresh.ClonePathOrNull(), nullptr);
    EXPECT_EQ(fresh.DumpHandle.get(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(fresh.DumpResult, E_UNEXPECTED);
}

// --- naming and creating real files in a folder of their own ---

class NamingFiles : public ::testing::Test {
protected:
    void SetUp() override {
        folder = MakeScratchFolder(L"corvane-naming");

        InitializeConfiguration(config);
        config.DumpFolder = static_cast<wchar_t*>(calloc(kDumpFolderChars, sizeof(wchar_t)));
        wcscpy(config.DumpFolder, folder.c_str());
        config.DumpName = static_cast<wchar_t*>(calloc(kDumpNameChars, sizeof(wchar_t)));
        wcscpy(config.DumpName, L"PROCESSNAME_fixed");
        savedName = g_TargetName;
        savedPid = g_TargetPid;
        g_TargetName = L"target.exe";
        g_TargetPid = 4242;
        request = new CCorvaneWriteDump(config);
    }
    void TearDown() override {
        if (request) Release(request);
        g_TargetName = savedName;
        g_TargetPid = savedPid;
        RemoveFolderAndFiles(folder);
        free(config.DumpFolder);
        free(config.DumpName);
        config.DumpFolder = nullptr;
        config.DumpName = nullptr;
    }

    void Kinds(std::initializer_list<DumpSize> kinds) {
        for (DumpSize kind : kinds) *DumpKindFlag(config, kind) = true;
        config.DumpKindCount = static_cast<int>(kinds.size());
    }
    void Touch(const std::wstring& name, const char* content = "old") {
        HANDLE h = CreateFileW((folder + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        WriteFile(h, content, static_cast<DWORD>(strlen(content)), &written, nullptr);
        CloseHandle(h);
    }
    std::vector<std::wstring> Files() const { return FilesIn(folder); }
    LONGLONG Size(const std::wstring& name) const {
        WIN32_FILE_ATTRIBUTE_DATA data = {};
        if (!GetFileAttributesExW((folder + L"\\" + name).c_str(), GetFileExInfoStandard, &data)) return -1;
        return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    // Marks every file of the request as written, so closing keeps them.
    void MarkWritten() {
        for (const auto& file : request->Files) {
            if (file) file->DumpResult = file->KernelResult = file->CloneResult = S_OK;
        }
    }

    std::wstring folder;
    MonitorConfiguration config;
    CCorvaneWriteDump* request = nullptr;
    const wchar_t* savedName = nullptr;
    DWORD savedPid = 0;
};

TEST_F(NamingFiles, OneKindNoSuffix) {
    Kinds({DumpSizeMini});
    ASSERT_EQ(NameDumpFiles(request->Files, *request->Configuration, ExceptionCodeOf(request)), S_OK);
    ASSERT_NE(request->Files[DumpSizeMini], nullptr);
    EXPECT_EQ(request->Files[DumpSizeMini]->DumpPath, folder + L"\\target.exe_fixed.dmp");
    EXPECT_NE(request->Files[DumpSizeMini]->DumpHandle.get(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(request->Files[DumpSizeMini]->KernelHandle.get(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(Files(), (std::vector<std::wstring>{L"target.exe_fixed.dmp"}));
}

TEST_F(NamingFiles, CollisionGivesEveryKindTheSameNumber) {
    // The Full name is taken: the Mini file created in the same attempt is
    // given up with it, and both move on to "-1".
    Kinds({DumpSizeMini, DumpSizeFull});
    Touch(L"target.exe_fixed_Full.dmp");
    ASSERT_EQ(NameDumpFiles(request->Files, *request->Configuration, ExceptionCodeOf(request)), S_OK);
    EXPECT_EQ(request->Files[DumpSizeMini]->DumpPath, folder + L"\\target.exe_fixed-1_Mini.dmp");
    EXPECT_EQ(request->Files[DumpSizeFull]->DumpPath, folder + L"\\target.exe_fixed-1_Full.dmp");
    MarkWritten();
    CloseDumpFiles(request->Files);
    EXPECT_EQ(Files(), (std::vector<std::wstring>{L"target.exe_fixed-1_Full.dmp", L"target.exe_fixed-1_Mini.dmp",
                                                  L"target.exe_fixed_Full.dmp"}));
    EXPECT_EQ(Size(L"target.exe_fixed_Full.dmp"), 3);  // the old file is untouched
}

TEST_F(NamingFiles, KernelFileTakenToo) {
    Kinds({DumpSizeMini});
    config.KernelDump = true;
    Touch(L"target.exe_fixed.Kernel.dmp");
    ASSERT_EQ(NameDumpFiles(request->Files, *request->Configuration, ExceptionCodeOf(request)), S_OK);
    EXPECT_EQ(request->Files[DumpSizeMini]->DumpPath, folder + L"\\target.exe_fixed-1.dmp");
    EXPECT_NE(request->Files[DumpSizeMini]->KernelHandle.get(), INVALID_HANDLE_VALUE);
    // Nothing written: closing deletes both new files.
    CloseDumpFiles(request->Files);
    EXPECT_EQ(Files(), (std::vector<std::wstring>{L"target.exe_fixed.Kernel.dmp"}));
}

TEST_F(NamingFiles, OverwriteReplacesTheSameFile) {
    Kinds({DumpSizeMini});
    config.Overwrite = true;
    Touch(L"target.exe_fixed.dmp", "older content");
    ASSERT_EQ(NameDumpFiles(request->Files, *request->Configuration, ExceptionCodeOf(request)), S_OK);
    EXPECT_EQ(request->Files[DumpSizeMini]->DumpPath, folder + L"\\target.exe_fixed.dmp");
    MarkWritten();
    CloseDumpFiles(request->Files);
    EXPECT_EQ(Size(L"target.exe_fixed.dmp"), 0);
    EXPECT_EQ(Files().size(), 1u);
}

TEST_F(NamingFiles, HundredTakenNamesAreReportedOnce) {
    Kinds({DumpSizeMini});
    Touch(L"target.exe_fixed.dmp");
    for (int i = 1; i < 100; ++i) Touch(L"target.exe_fixed-" + std::to_wstring(i) + L".dmp");
    StdoutCapture capture;
    EXPECT_EQ(NameDumpFiles(request->Files, *request->Configuration, ExceptionCodeOf(request)), kHrFileExists);
    EXPECT_EQ(NameDumpFiles(request->Files, *request->Configuration, ExceptionCodeOf(request)), kHrFileExists);
    std::wstring text = capture.Finish();
    const std::wstring line =
        L"]Dump file not created: every name from " + folder + L"\\target.exe_fixed* up to number 99 exists already.\n";
    const size_t at = text.find(line);
    EXPECT_NE(at, std::wstring::npos) << text;
    // The second drop is silent.
    EXPECT_EQ(text.find(L"Dump file not created", at + line.size()), std::wstring::npos) << text;
    EXPECT_EQ(Files().size(), 100u);
}

// A run with a compressed Full dump writes its files without the deletion
// mark; one that ends in the middle removes them, and only them.
TEST_F(NamingFiles, UnfinishedUnmarkedFilesAreRemovedWhenTheRunEnds) {
    Kinds({DumpSizeMini, DumpSizeFullCompressed});
    config.DumpFullCompressed = true;
    ASSERT_EQ(NameDumpFiles(request->Files, *request->Configuration, ExceptionCodeOf(request)), S_OK);
    DumpFile* mini = request->Files[DumpSizeMini].get();
    DumpFile* full = request->Files[DumpSizeFullCompressed].get();
    // The Mini file is written and kept; the Full one is still being written.
    ASSERT_TRUE(KeepDumpFile(mini->DumpHandle.get(), true));
    RemoveUnfinishedDumpFiles();
    // The process ending closes the handles without the results.
    mini->DumpHandle.reset();
    full->DumpHandle.reset();
    EXPECT_EQ(Files(), (std::vector<std::wstring>{L"target.exe_fixed_Mini.dmp"}));
}

TEST_F(NamingFiles, FailedUnmarkedFileIsDeletedAtClose) {
    Kinds({DumpSizeFullCompressed});
    config.DumpFullCompressed = true;
    ASSERT_EQ(NameDumpFiles(request->Files, *request->Configuration, ExceptionCodeOf(request)), S_OK);
    request->Files[DumpSizeFullCompressed]->DumpResult = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
    CloseDumpFiles(request->Files);
    EXPECT_EQ(Files(), std::vector<std::wstring>{});
    // Closed files are no longer the run's to remove: a file of the same
    // name made later stays.
    Touch(L"target.exe_fixed.dmp");
    RemoveUnfinishedDumpFiles();
    EXPECT_EQ(Files(), (std::vector<std::wstring>{L"target.exe_fixed.dmp"}));
}

TEST_F(NamingFiles, MissingFolderReportsTheBase) {
    Kinds({DumpSizeMini});
    wcscat(config.DumpFolder, L"\\missing");
    StdoutCapture capture;
    HRESULT result = NameDumpFiles(request->Files, *request->Configuration, ExceptionCodeOf(request));
    std::wstring text = capture.Finish();
    EXPECT_EQ(result, static_cast<HRESULT>(0x80070003));
    EXPECT_EQ(text.rfind(L"Error creating dump file:\n", 0), 0u) << text;
    EXPECT_NE(text.find(L"(0x80070003, -2147024893)\n" + folder + L"\\missing\\target.exe_fixed*\n"),
              std::wstring::npos)
        << text;
}

TEST_F(NamingFiles, FailedFilesAreDeletedAndCloseIsIdempotent) {
    Kinds({DumpSizeMini, DumpSizeFull});
    config.KernelDump = true;
    ASSERT_EQ(NameDumpFiles(request->Files, *request->Configuration, ExceptionCodeOf(request)), S_OK);
    request->Files[DumpSizeMini]->DumpResult = S_OK;
    request->Files[DumpSizeMini]->KernelResult = static_cast<HRESULT>(0xD0000022);
    request->Files[DumpSizeFull]->DumpResult = kHrCancelled;
    request->Files[DumpSizeFull]->KernelResult = S_OK;
    CloseDumpFiles(request->Files);
    CloseDumpFiles(request->Files);
    EXPECT_EQ(Files(), (std::vector<std::wstring>{L"target.exe_fixed_Full.Kernel.dmp", L"target.exe_fixed_Mini.dmp"}));
    // Results survive the close, for error reporting afterwards.
    EXPECT_EQ(request->Files[DumpSizeFull]->DumpResult, kHrCancelled);
}

TEST_F(NamingFiles, CloneFileIsKeptOnlyWhenWritten) {
    // A clone file never written (a dropped request), or whose write failed,
    // goes like a dump file; a written one stays.
    Kinds({DumpSizeMini, DumpSizeFull});
    config.CloneReflection = true;
    ASSERT_EQ(NameDumpFiles(request->Files, *request->Configuration, ExceptionCodeOf(request)), S_OK);
    EXPECT_NE(request->Files[DumpSizeMini]->CloneHandle.get(), INVALID_HANDLE_VALUE);
    request->Files[DumpSizeMini]->CloneResult = S_OK;
    request->Files[DumpSizeFull]->CloneResult = kHrCancelled;
    CloseDumpFiles(request->Files);
    EXPECT_EQ(Files(), (std::vector<std::wstring>{L"target.exe_fixed_Mini.DbgCfg.dmp"}));
}

TEST_F(NamingFiles, NamingRetryAndDroppedRequestLeaveNoCloneFile) {
    // The Full name is taken: the Mini clone file this attempt created goes
    // with the attempt; the next attempt's files, never written, go with the
    // request.
    Kinds({DumpSizeMini, DumpSizeFull});
    config.CloneReflection = true;
    Touch(L"target.exe_fixed_Full.dmp");
    ASSERT_EQ(NameDumpFiles(request->Files, *request->Configuration, ExceptionCodeOf(request)), S_OK);
    EXPECT_EQ(request->Files[DumpSizeMini]->ClonePath, folder + L"\\target.exe_fixed-1_Mini.DbgCfg.dmp");
    Release(request);
    request = nullptr;
    EXPECT_EQ(Files(), (std::vector<std::wstring>{L"target.exe_fixed_Full.dmp"}));
}

TEST_F(NamingFiles, ReleaseClosesAndFreesTheFiles) {
    Kinds({DumpSizeTriage, DumpSizeCustom});
    ASSERT_EQ(NameDumpFiles(request->Files, *request->Configuration, ExceptionCodeOf(request)), S_OK);
    request->Files[DumpSizeTriage]->DumpResult = S_OK;
    Release(request);
    request = nullptr;
    EXPECT_EQ(Files(), (std::vector<std::wstring>{L"target.exe_fixed_Triage.dmp"}));
}

}  // namespace
