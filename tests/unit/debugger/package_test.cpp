// Packaged applications: the registered debugger command line, and the
// package queries and the resume over a table of stand-in entry points.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "debugger/package_debug.h"
#include "debugger/package_launch.h"
#include "run/package.h"

namespace {

using namespace corvane_platform;

TEST(PackageDebuggerCommand, RepeatsOptionsUpToXAndReplacesItWithY) {
    // The cases follow one rule: options before -x are repeated, -x becomes -y, the folder after
    // it is kept, and the target with its own arguments is dropped. The line ends in a blank so
    // that the appended arguments do not run into the folder.
    struct Case {
        const char* what;
        std::vector<const wchar_t*> args;  // after the program name
        const wchar_t* expected;           // after the quoted executable
    } cases[] = {
        {"options, then -x with folder and target", {L"-e", L"-ma", L"-x", L"C:\\dumps", L"app!App", L"arg"},
         L"-e -ma -y C:\\dumps "},
        {"blanks are quoted, empty arguments are two quotes",
         {L"-n", L"", L"-f", L"a b", L"-x", L"C:\\my dumps", L"app!App"}, L"-n \"\" -f \"a b\" -y \"C:\\my dumps\" "},
        {"/X in any case", {L"-mm", L"/X", L"D:\\d", L"pkg", L"-ma"}, L"-mm -y D:\\d "},
        {"an empty folder", {L"-x", L"", L"pkg"}, L"-y \"\" "},
        {"-x last", {L"-mm", L"-x"}, L"-mm -y "},
        {"a folder ending in a backslash, and quotes, read back as given",
         {L"-f", L"say \"hi\"", L"-x", L"C:\\my dumps\\", L"pkg"}, L"-f \"say \\\"hi\\\"\" -y \"C:\\my dumps\\\\\" "},
    };
    for (const Case& c : cases) {
        // The program name fills the first place but is not repeated; the command starts with the
        // full path passed separately.
        std::vector<const wchar_t*> argv = {L"corvane.exe"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::wstring line =
            BuildPackageDebuggerCommandLine(L"C:\\tools\\corvane.exe", static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(line, std::wstring(L"\"C:\\tools\\corvane.exe\" ") + c.expected) << c.what;
    }
}

// The platform appends "-p <pid> -tid <tid>" to the registered line: the
// folder stays one argument, and the appended ones stay the last four.
TEST(PackageDebuggerCommand, ReadsBackWithThePlatformsAppendix) {
    const wchar_t* argv[] = {L"corvane.exe", L"-f", L"say \"hi\"", L"-x", L"C:\\my dumps\\", L"pkg"};
    // The appended text starts without a blank of its own and relies on the one at the end of the
    // built line.
    const std::wstring line = BuildPackageDebuggerCommandLine(L"C:\\tools\\corvane.exe", 6, argv) + L"-p 12 -tid 34";
    int count = 0;
    // The line is split by the platform's own parser, so the quoting is tested against the rules
    // that apply when a process reads its arguments.
    LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    // The texts are copied first, because the array and its strings are one block that a single
    // LocalFree releases.
    std::vector<std::wstring> got(parsed, parsed + count);
    LocalFree(parsed);
    const std::vector<std::wstring> expected = {L"C:\\tools\\corvane.exe", L"-f", L"say \"hi\"", L"-y",
                                                L"C:\\my dumps\\", L"-p", L"12", L"-tid", L"34"};
    EXPECT_EQ(got, expected) << line;
}

// The folder given after -x is replaced by the one the caller passes (its
// full path), quoted as any argument.
TEST(PackageDebuggerCommand, CarriesTheDumpFolderGiven) {
    // The relative folder "dumps" must not appear in the result: a process started by the platform
    // need not have the current directory it was relative to.
    const wchar_t* argv[] = {L"corvane.exe", L"-mm", L"-x", L"dumps", L"pkg"};
    EXPECT_EQ(BuildPackageDebuggerCommandLine(L"C:\\tools\\corvane.exe", 5, argv, L"C:\\work dir\\dumps"),
              L"\"C:\\tools\\corvane.exe\" -mm -y \"C:\\work dir\\dumps\" ");
}

// The platform's start of a registered debugger is read from the arguments
// alone: the registered "-y <folder> <package>" and the appended
// "-p <pid> -tid <tid>" as the last seven.
TEST(PackageDebugStartTest, IsReadFromTheLastSevenArguments) {
    // Positions count from the end, so options in front do not matter: in the first row two
    // arguments come before -y. A process id must be all digits, not 0, and fit 32 bits, which
    // 4294967296 just misses. In the last row the tail looks right, but an earlier -x makes it
    // part of a launched program's arguments.
    struct Case {
        const char* what;
        std::vector<const wchar_t*> args;  // after the program name
        const wchar_t* package;            // null: not a package-debug start
        DWORD processId;
    } cases[] = {
        {"as registered", {L"-e", L"1", L"-y", L"C:\\d", L"Pkg_1", L"-p", L"12", L"-tid", L"34"}, L"Pkg_1", 12},
        {"any case, slashes", {L"/Y", L"C:\\d", L"Pkg_1", L"/P", L"7", L"-TID", L"8"}, L"Pkg_1", 7},
        {"refused options before it still count", {L"-w", L"-zz", L"-y", L"d", L"P", L"-p", L"5", L"-tid", L"6"},
         L"P", 5},
        {"no -y", {L"-e", L"C:\\d", L"Pkg_1", L"-p", L"12", L"-tid", L"34"}, nullptr, 0},
        {"no thread id", {L"-y", L"C:\\d", L"Pkg_1", L"-p", L"12", L"-tid"}, nullptr, 0},
        {"a process id that is no number", {L"-y", L"C:\\d", L"Pkg_1", L"-p", L"12a", L"-tid", L"34"}, nullptr, 0},
        {"process id 0", {L"-y", L"C:\\d", L"Pkg_1", L"-p", L"0", L"-tid", L"34"}, nullptr, 0},
        {"past 32 bits", {L"-y", L"C:\\d", L"Pkg_1", L"-p", L"4294967296", L"-tid", L"34"}, nullptr, 0},
        {"an empty package", {L"-y", L"C:\\d", L"", L"-p", L"12", L"-tid", L"34"}, nullptr, 0},
        {"the arguments of a program launched with -x",
         {L"-x", L"C:\\d", L"app.exe", L"-y", L"C:\\d", L"Pkg_1", L"-p", L"12", L"-tid", L"34"}, nullptr, 0},
    };
    for (const Case& c : cases) {
        std::vector<const wchar_t*> argv = {L"corvane.exe"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A fresh result for each row; when nothing is found, the package must be null and the
        // process id 0.
        PackageDebugStart start;
        const bool found = FindPackageDebugStart(static_cast<int>(argv.size()), argv.data(), start);
        EXPECT_EQ(found, c.package != nullptr) << c.what;
        // Null is replaced by a marker on both sides, so that the texts can be compared by content
        // and a mismatch can be printed.
        EXPECT_EQ(std::wstring(start.Package ? start.Package : L"<null>"), c.package ? c.package : L"<null>")
            << c.what;
        EXPECT_EQ(start.ProcessId, c.processId) << c.what;
    }
}

// A stand-in package world: which process belongs to which package, which
// packages a family has, and the resumes asked for.
struct World {
    HANDLE PackagedProcess = nullptr;
    std::wstring ProcessPackage;
    LONG FullNameFailure = ERROR_SUCCESS;  // second call's answer
    std::vector<std::wstring> FamilyPackages;
    LONG FirstFamilyAnswer = -1;           // -1: as the platform answers
    std::vector<HANDLE> Resumed;
};
// The entry points have fixed signatures with no room for a context, so they reach the current
// test's world through this pointer.
World* g_World = nullptr;

LONG WINAPI FakeFullName(HANDLE process, UINT32* length, PWSTR name) {
    if (process != g_World->PackagedProcess) return 15700;  // no package
    UINT32 needed = static_cast<UINT32>(g_World->ProcessPackage.size() + 1);
    if (name == nullptr || *length < needed) {
        *length = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    // Tested only once the buffer is large enough, so the first call still succeeds in asking for
    // room and the failure falls on the second.
    if (g_World->FullNameFailure != ERROR_SUCCESS) return g_World->FullNameFailure;
    wmemcpy(name, g_World->ProcessPackage.c_str(), needed);
    return ERROR_SUCCESS;
}

// Answers for the family "Fam" alone; any other has no packages, which is a success with both
// counts at 0. The two-call pattern is the same as above, with a count of names and a total length
// in characters.
LONG WINAPI FakeFamily(PCWSTR family, UINT32* count, PWSTR* names, UINT32* length, WCHAR* buffer) {
    if (wcscmp(family, L"Fam") != 0) {
        *count = 0;
        *length = 0;
        return ERROR_SUCCESS;
    }
    UINT32 chars = 0;
    // Each name is counted with its terminator: Fam_1_x64__abc takes 15, and two such names take
    // 30.
    for (const std::wstring& p : g_World->FamilyPackages) chars += static_cast<UINT32>(p.size() + 1);
    if (names == nullptr) {
        *count = static_cast<UINT32>(g_World->FamilyPackages.size());
        *length = chars;
        // Lets a test replace the usual request for room. ERROR_SUCCESS is 0 and so counts as a
        // given answer, which is why the default is -1.
        return g_World->FirstFamilyAnswer >= 0 ? g_World->FirstFamilyAnswer : ERROR_INSUFFICIENT_BUFFER;
    }
    if (*count < g_World->FamilyPackages.size() || *length < chars) return ERROR_INSUFFICIENT_BUFFER;
    // The names are packed one after another in the caller's buffer, and names[i] points into it,
    // so the pointers are valid only as long as that buffer.
    WCHAR* next = buffer;
    for (size_t i = 0; i < g_World->FamilyPackages.size(); ++i) {
        wmemcpy(next, g_World->FamilyPackages[i].c_str(), g_World->FamilyPackages[i].size() + 1);
        names[i] = next;
        next += g_World->FamilyPackages[i].size() + 1;
    }
    return ERROR_SUCCESS;
}

// Records the handle and reports success without touching any process, so made-up handle values
// can be used.
LONG NTAPI FakeResume(HANDLE process) {
    g_World->Resumed.push_back(process);
    return 0;
}

class PackageQueries : public ::testing::Test {
protected:
    void SetUp() override {
        g_World = &world;
        // The address of the table is installed, not a copy, so a test can set an entry to null
        // and the next call finds it missing.
        g_PackageApiOverride = &table;
    }
    // The override goes first, so that no fake entry point can be reached once the world is gone.
    void TearDown() override {
        g_PackageApiOverride = nullptr;
        g_World = nullptr;
    }
    // Takes ownership of the returned name and frees it, so that the tests can compare plain text.
    // Null is turned into a marker, and freeing null does nothing.
    std::wstring Take(wchar_t* name) {
        std::wstring text = name ? name : L"<null>";
        free(name);
        return text;
    }

    World world;
    PackageEntryPoints table = {FakeFullName, FakeFamily, FakeResume};
    // Plain numbers, not open handles: the fakes only compare or record them.
    HANDLE packaged = reinterpret_cast<HANDLE>(0x1234);
    HANDLE plain = reinterpret_cast<HANDLE>(0x5678);
};

TEST_F(PackageQueries, ProcessPackageFullName) {
    world.PackagedProcess = packaged;
    world.ProcessPackage = L"Pkg_1.0.0.0_x64__abc";
    EXPECT_EQ(Take(GetProcessPackageFullName(packaged)), L"Pkg_1.0.0.0_x64__abc");
    EXPECT_EQ(Take(GetProcessPackageFullName(plain)), L"<null>");
    // Length query succeeds, reading the name fails: the result is null, not a partly filled name.
    world.FullNameFailure = ERROR_INVALID_PARAMETER;
    EXPECT_EQ(Take(GetProcessPackageFullName(packaged)), L"<null>");
    // A platform without this function is treated like a process without a package.
    table.GetPackageFullName = nullptr;
    EXPECT_EQ(Take(GetProcessPackageFullName(packaged)), L"<null>");
}

TEST_F(PackageQueries, ApplicationIdNamesTheOnePackageOfItsFamily) {
    // The part before the exclamation mark is the family, so Fam!App asks for Fam. A name comes
    // back only if the family has exactly one package: with two the choice would be ambiguous. An
    // id without the mark gives null even though the family exists.
    struct Case {
        const char* what;
        const wchar_t* id;
        std::vector<std::wstring> packages;
        LONG firstAnswer;
        const wchar_t* expected;
    } cases[] = {
        {"one package", L"Fam!App", {L"Fam_1_x64__abc"}, -1, L"Fam_1_x64__abc"},
        {"two packages", L"Fam!App", {L"Fam_1_x64__abc", L"Fam_2_x64__abc"}, -1, L"<null>"},
        {"no package", L"Other!App", {}, -1, L"<null>"},
        {"no bang: a package full name", L"Fam", {L"Fam_1_x64__abc"}, -1, L"<null>"},
        {"first call must ask for room", L"Fam!App", {L"Fam_1_x64__abc"}, ERROR_SUCCESS, L"<null>"},
    };
    for (const Case& c : cases) {
        world.FamilyPackages = c.packages;
        world.FirstFamilyAnswer = c.firstAnswer;
        EXPECT_EQ(Take(GetAppPackageFullName(c.id)), c.expected) << c.what;
    }
    // Puts back a world that would succeed, so that the null below can only come from the missing
    // entry point.
    world.FamilyPackages = {L"Fam_1_x64__abc"};
    world.FirstFamilyAnswer = -1;
    table.GetPackagesByPackageFamily = nullptr;
    EXPECT_EQ(Take(GetAppPackageFullName(L"Fam!App")), L"<null>");
}

// Without the platform's debug settings class (Wine has none) the package
// road fails and the plain process resume is used, as it is for a process
// without a package and for a forced resume.
TEST_F(PackageQueries, ResumeFallsBackToThePlainProcessResume) {
    world.PackagedProcess = packaged;
    world.ProcessPackage = L"Pkg_1.0.0.0_x64__abc";
    // The three calls that must reach the plain resume: no package, a forced resume, and a package
    // whose own road fails.
    ResumeTargetProcess(plain, false);
    ResumeTargetProcess(packaged, true);
    ResumeTargetProcess(packaged, false);
    // INVALID_HANDLE_VALUE is -1, the same value as the pseudo-handle for the current process, so
    // passing it on would address the caller itself. Neither this handle nor the null one may show
    // up among the resumes.
    ResumeTargetProcess(INVALID_HANDLE_VALUE, true);  // never the current process
    ResumeTargetProcess(nullptr, true);
    EXPECT_EQ(world.Resumed, (std::vector<HANDLE>{plain, packaged, packaged}));
    // Without the entry point the call has no effect, and the list keeps its three entries.
    table.NtResumeProcess = nullptr;
    ResumeTargetProcess(plain, true);  // nothing to call
    EXPECT_EQ(world.Resumed.size(), 3u);
}

TEST(PackageSettings, NullArgumentsAreRefused) {
    EXPECT_EQ(EnablePackageDebugging(nullptr, L"cmd"), E_INVALIDARG);
    EXPECT_EQ(EnablePackageDebugging(L"pkg", nullptr), E_INVALIDARG);
    EXPECT_EQ(DisablePackageDebugging(nullptr), E_INVALIDARG);
    // Starts as 99 so that the 0 expected after the refusal must have been written: a caller does
    // not keep an old process id.
    DWORD pid = 99;
    EXPECT_EQ(ActivateStoreApplication(nullptr, &pid), E_INVALIDARG);
    EXPECT_EQ(pid, 0u);
}

}  // namespace
