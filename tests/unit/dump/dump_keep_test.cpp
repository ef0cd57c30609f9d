#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/system_time.h"
#include "dump/dump_file.h"
#include "dump/dump_keep.h"
#include "dump/dump_name_match.h"
#include "run/configuration.h"

namespace {

constexpr const wchar_t* kDefaultMask = L"PROCESSNAME_YYMMDD_HHMMSS";

std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

// The file names the naming itself gives a dump: BuildNames over the base the
// mask composes, for one attempt and kind.
std::vector<std::wstring> NamingOutput(const wchar_t* mask, const wchar_t* process, DWORD pid, DWORD code,
                                       const SYSTEMTIME& time, int attempt, bool multiKind, DumpSize kind) {
    DumpFile file(g_Config, kind);
    BuildNames(file, ComposeDumpName(mask, process, pid, code, time), attempt, multiKind);
    return {file.DumpPath, file.KernelPath, file.ClonePath};
}

// Every name the naming gives, under masks with each token, any attempt and
// kind, is recognised, and its files share one key per dump.
TEST(DumpNameMatch, EveryNameTheNamingGivesIsRecognised) {
    const struct {
        const wchar_t* mask;
        const wchar_t* process;
    } masks[] = {
        {kDefaultMask, L"idle_target.exe"},
        {L"crash_PROCESSNAME_PID", L"app.exe"},
        {L"PROCESSNAME-EXCEPTIONCODE-yymmdd", L"Server.EXE"},
        {L"PROCESSNAME_PIDHHMMSS", L"app"},  // two number fields side by side
        {L"PROCESSNAME_HHMMSS", L"PIDGIN.exe"},  // the name holds a later token
        {L"PROCESSNAME", L"svc"},
    };
    const SYSTEMTIME times[] = {MakeSystemTime(2024, 12, 17, 9, 30, 5), MakeSystemTime(2009, 1, 2, 23, 4, 9)};
    for (const auto& m : masks) {
        const DumpNameMatcher matcher = MakeDumpNameMatcher(m.mask, m.process);
        ASSERT_TRUE(matcher.Usable) << Narrow(m.mask);
        for (const SYSTEMTIME& time : times) {
            for (DWORD pid : {4u, 4242u, 4294967u}) {
                for (int attempt : {0, 1, 99}) {
                    std::wstring firstKey;
                    for (int kind = DumpSizeTriage; kind <= DumpSizeFullCompressed; ++kind) {
                        for (const std::wstring& name : NamingOutput(m.mask, m.process, pid, 0xC0000005, time,
                                                                     attempt, kind != DumpSizeMini,
                                                                     static_cast<DumpSize>(kind))) {
                            std::wstring key;
                            EXPECT_TRUE(MatchDumpFileName(matcher, name, &key)) << Narrow(name);
                            if (firstKey.empty()) firstKey = key;
                            EXPECT_EQ(key, firstKey) << Narrow(name);
                        }
                    }
                }
            }
        }
    }
}

TEST(DumpNameMatch, OnlyTheNamingsNamesForThisImage) {
    const struct {
        const wchar_t* mask;
        const wchar_t* process;
        const wchar_t* name;
        bool matches;
        const wchar_t* key;
    } cases[] = {
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_240101_120000.dmp", true, L"idle_target.exe_240101_120000"},
        // The file system does not count letter case, nor does the match.
        {kDefaultMask, L"idle_target.exe", L"IDLE_TARGET.EXE_240101_120000.DMP", true, L"idle_target.exe_240101_120000"},
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_240101_120000-7_Full.Kernel.dmp", true,
         L"idle_target.exe_240101_120000-7"},
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_991231_235959_MiniPlus.dmp", true,
         L"idle_target.exe_991231_235959"},
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_240101_120000.DbgCfg.dmp", true,
         L"idle_target.exe_240101_120000"},
        // Another image, and names around this image's that the naming never gives.
        {kDefaultMask, L"idle_target.exe", L"other.exe_240101_120000.dmp", false, nullptr},
        {kDefaultMask, L"idle_target.exe", L"my_idle_target.exe_240101_120000.dmp", false, nullptr},
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_240101_120000 (2).dmp", false, nullptr},
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_240101_120000.dmp.bak", false, nullptr},
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_240101_120000.txt", false, nullptr},
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_240101_120000.DbgCfg.ini", false, nullptr},
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_240101_120000_notes.dmp", false, nullptr},
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_240101_120000_Huge.dmp", false, nullptr},
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_240101_120000_Full_Mini.dmp", false, nullptr},
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe.dmp", false, nullptr},
        // The collision number runs from 1 to 99, as "%d" writes it.
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_240101_120000-100.dmp", false, nullptr},
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_240101_120000-0.dmp", false, nullptr},
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_240101_120000-07.dmp", false, nullptr},
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_240101_120000-.dmp", false, nullptr},
        // Dates and times the clock never shows, and fields of the wrong width.
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_241301_120000.dmp", false, nullptr},
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_240100_120000.dmp", false, nullptr},
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_240231_120000.dmp", false, nullptr},
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_240101_240000.dmp", false, nullptr},
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_24011_120000.dmp", false, nullptr},
        {kDefaultMask, L"idle_target.exe", L"idle_target.exe_2401011_120000.dmp", false, nullptr},
        // An operator's mask: only what it gives for this image.
        {L"crash_PROCESSNAME_PID", L"app.exe", L"crash_app.exe_4242.dmp", true, L"crash_app.exe_4242"},
        {L"crash_PROCESSNAME_PID", L"app.exe", L"crash_app.exe_0123.dmp", false, nullptr},  // "%ld": no leading zero
        {L"crash_PROCESSNAME_PID", L"app.exe", L"crash_app.exe_.dmp", false, nullptr},
        {L"crash_PROCESSNAME_PID", L"app.exe", L"crash_app.exe_12345678901.dmp", false, nullptr},
        {L"crash_PROCESSNAME_PID", L"app.exe", L"crash_other.exe_4242.dmp", false, nullptr},
        {L"crash_PROCESSNAME_PID", L"app.exe", L"app.exe_240101_120000.dmp", false, nullptr},
        {L"PROCESSNAME-EXCEPTIONCODE", L"app.exe", L"app.exe-C0000005.dmp", true, L"app.exe-c0000005"},
        {L"PROCESSNAME-EXCEPTIONCODE", L"app.exe", L"app.exe-C000005.dmp", false, nullptr},
        {L"PROCESSNAME-EXCEPTIONCODE", L"app.exe", L"app.exe-C000000G.dmp", false, nullptr},
        // A second PID stays as written: only the first occurrence is replaced.
        {L"PROCESSNAME_PID_PID", L"app", L"app_12_PID.dmp", true, L"app_12_pid"},
        {L"PROCESSNAME_PID_PID", L"app", L"app_12_34.dmp", false, nullptr},
        // PIDGIN.exe: the naming replaces the PID inside the name.
        {L"PROCESSNAME_HHMMSS", L"PIDGIN.exe", L"77GIN.exe_093005.dmp", true, L"77gin.exe_093005"},
        {L"PROCESSNAME_HHMMSS", L"PIDGIN.exe", L"PIDGIN.exe_093005.dmp", false, nullptr},
        // A mask without tokens but the name: its collision numbers and kinds.
        {L"PROCESSNAME", L"app.exe", L"app.exe-3_Mini.dmp", true, L"app.exe-3"},
        {L"PROCESSNAME", L"app.exe", L"app.exe-3-1.dmp", false, nullptr},
    };
    for (const auto& c : cases) {
        const DumpNameMatcher matcher = MakeDumpNameMatcher(c.mask, c.process);
        std::wstring key;
        EXPECT_EQ(MatchDumpFileName(matcher, c.name, &key), c.matches) << Narrow(c.mask) << " " << Narrow(c.name);
        if (c.matches) {
            EXPECT_EQ(key, c.key) << Narrow(c.name);
        }
    }
}

// Without the process name in the names, nothing tells this image's dumps
// from another's: nothing is recognised.
TEST(DumpNameMatch, NoProcessNameNoMatch) {
    EXPECT_FALSE(MakeDumpNameMatcher(L"crash_PID_YYMMDD", L"app.exe").Usable);
    EXPECT_FALSE(MakeDumpNameMatcher(kDefaultMask, nullptr).Usable);
    EXPECT_FALSE(MakeDumpNameMatcher(kDefaultMask, L"").Usable);
    EXPECT_FALSE(MakeDumpNameMatcher(nullptr, L"app.exe").Usable);
    EXPECT_FALSE(MatchDumpFileName(MakeDumpNameMatcher(L"crash_PID", L"app.exe"), L"crash_12.dmp", nullptr));
    EXPECT_TRUE(MaskNamesProcess(L"x_processName_y"));
    EXPECT_FALSE(MaskNamesProcess(L"x_process_name"));
}

// ---------------------------------------------------------------------------
// The choice of files to delete

const DumpNameMatcher kIdle = MakeDumpNameMatcher(kDefaultMask, L"idle_target.exe");

std::wstring Dump(int second, const wchar_t* suffix = L".dmp") {
    wchar_t name[96];
    swprintf(name, 96, L"idle_target.exe_240101_1200%02d%ls", second, suffix);
    return name;
}

// A folder with this image's dumps of seconds 1 to 6 (written in that order),
// the new dump of second 7, and files the bound must never touch.
std::vector<FolderFile> MixedFolder() {
    std::vector<FolderFile> files;
    for (int second = 1; second <= 6; ++second) files.push_back({Dump(second), 1000ull * second});
    // Second 3 was a dump of two kinds with a kernel file: one dump.
    files.push_back({Dump(3, L"_Full.dmp"), 3001});
    files.push_back({Dump(3, L"_Full.Kernel.dmp"), 3002});
    files.push_back({Dump(7), 7000});
    files.push_back({L"other.exe_240101_120001.dmp", 1});
    files.push_back({L"notes.txt", 2});
    files.push_back({L"idle_target.exe_240101_120001.dmp.bak", 3});
    files.push_back({L"idle_target.exe_240101_120002 (copy).dmp", 4});
    files.push_back({L"IDLE_TARGET.EXE_240101_120000-2.dmp", 500});  // ours, oldest
    return files;
}

TEST(ChooseDumpFilesToDelete, OldestBeyondTheBoundWithAllTheirFiles) {
    const std::vector<std::wstring> newDump = {Dump(7), Dump(7, L".Kernel.dmp"), Dump(7, L".DbgCfg.dmp")};
    const struct {
        int keep;
        std::vector<std::wstring> expected;
    } cases[] = {
        {1, {L"IDLE_TARGET.EXE_240101_120000-2.dmp", Dump(1), Dump(2), Dump(3), Dump(3, L"_Full.Kernel.dmp"),
             Dump(3, L"_Full.dmp"), Dump(4), Dump(5), Dump(6)}},
        {3, {L"IDLE_TARGET.EXE_240101_120000-2.dmp", Dump(1), Dump(2), Dump(3), Dump(3, L"_Full.Kernel.dmp"),
             Dump(3, L"_Full.dmp"), Dump(4)}},
        {6, {L"IDLE_TARGET.EXE_240101_120000-2.dmp", Dump(1)}},
        {7, {L"IDLE_TARGET.EXE_240101_120000-2.dmp"}},
        {8, {}},
        {1000, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChooseDumpFilesToDelete(kIdle, MixedFolder(), newDump, {}, c.keep), c.expected) << c.keep;
    }
}

// The new dump is kept whatever its files' times say (a clock set back), and
// also counts when its files are gone already.
TEST(ChooseDumpFilesToDelete, TheNewDumpIsNeverChosenAndAlwaysCounts) {
    std::vector<FolderFile> files = {{Dump(1), 1000}, {Dump(2), 2000}, {Dump(3), 3000}, {Dump(9), 10}};
    EXPECT_EQ(ChooseDumpFilesToDelete(kIdle, files, {Dump(9)}, {}, 2), (std::vector<std::wstring>{Dump(1), Dump(2)}));
    EXPECT_EQ(ChooseDumpFilesToDelete(kIdle, files, {Dump(9)}, {}, 1),
              (std::vector<std::wstring>{Dump(1), Dump(2), Dump(3)}));
    // Its files queued away (not in the folder): still one of the two kept.
    files.pop_back();
    EXPECT_EQ(ChooseDumpFilesToDelete(kIdle, files, {Dump(9)}, {}, 2), (std::vector<std::wstring>{Dump(1), Dump(2)}));
}

// The next dump of the run has its files named (and maybe written in part)
// when this one is done: it is neither deleted nor counted, and bounds the
// folder itself once it is whole.
TEST(ChooseDumpFilesToDelete, ADumpStillBeingWrittenIsLeftToItself) {
    const std::vector<FolderFile> files = {
        {Dump(1), 1000}, {Dump(2), 2000}, {Dump(3), 3000}, {Dump(4), 3500}, {Dump(4, L"_Full.dmp"), 3600}};
    // Only one file of the dump in progress is open: its group is spared whole.
    EXPECT_EQ(ChooseDumpFilesToDelete(kIdle, files, {Dump(3)}, {Dump(4, L"_Full.dmp")}, 1),
              (std::vector<std::wstring>{Dump(1), Dump(2)}));
    EXPECT_EQ(ChooseDumpFilesToDelete(kIdle, files, {Dump(3)}, {Dump(4)}, 2), (std::vector<std::wstring>{Dump(1)}));
    // An older dump in progress (a concurrent one with -r) is spared too.
    EXPECT_EQ(ChooseDumpFilesToDelete(kIdle, files, {Dump(3)}, {Dump(1)}, 1),
              (std::vector<std::wstring>{Dump(2), Dump(4), Dump(4, L"_Full.dmp")}));
}

// Age is the write time, not the name: a dump named earlier but written
// later (the local clock went back an hour) is the newer one.
TEST(ChooseDumpFilesToDelete, AgeIsTheWriteTimeNotTheNamesTime) {
    const std::vector<FolderFile> files = {{Dump(50), 1000}, {Dump(10), 2000}, {Dump(30), 3000}};
    EXPECT_EQ(ChooseDumpFilesToDelete(kIdle, files, {Dump(30)}, {}, 2), (std::vector<std::wstring>{Dump(50)}));
    // A tie in time goes by name, the same way every time.
    const std::vector<FolderFile> tied = {{Dump(20), 1000}, {Dump(10), 1000}, {Dump(30), 3000}};
    EXPECT_EQ(ChooseDumpFilesToDelete(kIdle, tied, {Dump(30)}, {}, 2), (std::vector<std::wstring>{Dump(10)}));
}

TEST(ChooseDumpFilesToDelete, NothingWithoutTheProcessNameInTheMask) {
    const DumpNameMatcher unusable = MakeDumpNameMatcher(L"crash_YYMMDD_HHMMSS", L"idle_target.exe");
    const std::vector<FolderFile> files = {{L"crash_240101_120001.dmp", 1}, {L"crash_240101_120002.dmp", 2}};
    EXPECT_TRUE(ChooseDumpFilesToDelete(unusable, files, {L"crash_240101_120003.dmp"}, {}, 1).empty());
}

}  // namespace
