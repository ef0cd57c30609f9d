#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "../support/folder_files.h"
#include "dump/debug_help.h"
#include "dump/dump_request.h"
#include "dump/dump_writer.h"
#include "platform/seh_guard.h"
#include "run/configuration.h"

namespace {

// The other two fields stay zero because the table varies only the major and minor number.
DebugHelpApiVersion V(USHORT major, USHORT minor) {
    return {major, minor, 0, 0};
}

TEST(DebugHelpFlags, TableForEveryVersionRow) {
    // The rows stand on both sides of each step: the flags change at 5.1, 6.0, 6.2, 6.6 and 6.8
    // and hold until the next one. 7.0 and 10.0 keep the 6.8 set, so the major number has to be
    // compared before the minor. Where a set exists, full is mini plus 0x2, and compression adds
    // 0x04000000.
    const struct {
        USHORT major, minor;
        DWORD triage, mini, full, fullCompressed;
    } rows[] = {
        {4, 9, 0, 0, 0, 0},
        {5, 0, 0, 0, 0, 0},
        {5, 1, 0x0000000C, 0x00000005, 0x00000007, 0x04000007},
        {5, 9, 0x0000000C, 0x00000005, 0x00000007, 0x04000007},
        {6, 0, 0x000001AC, 0x00000125, 0x00000127, 0x04000127},
        {6, 1, 0x000001AC, 0x00000125, 0x00000127, 0x04000127},
        {6, 2, 0x001005AC, 0x00001925, 0x00001927, 0x04001927},
        {6, 3, 0x001005AC, 0x00001925, 0x00001927, 0x04001927},
        {6, 5, 0x001005AC, 0x00001925, 0x00001927, 0x04001927},
        {6, 6, 0x001085AC, 0x00009925, 0x00009927, 0x04009927},
        {6, 7, 0x001085AC, 0x00009925, 0x00009927, 0x04009927},
        {6, 8, 0x001285AC, 0x00469925, 0x00469927, 0x04469927},
        {6, 12, 0x001285AC, 0x00469925, 0x00469927, 0x04469927},
        {7, 0, 0x001285AC, 0x00469925, 0x00469927, 0x04469927},
        {10, 0, 0x001285AC, 0x00469925, 0x00469927, 0x04469927},
    };
    for (const auto& row : rows) {
        DebugHelpApiVersion v = V(row.major, row.minor);
        SCOPED_TRACE(std::to_string(row.major) + "." + std::to_string(row.minor));
        // The three switches build on each other: all off is triage, the first gives mini, the
        // second makes it full and the third compresses it.
        EXPECT_EQ(DumpTypeFlagsForVersion(v, false, false, false), row.triage);
        EXPECT_EQ(DumpTypeFlagsForVersion(v, true, false, false), row.mini);
        EXPECT_EQ(DumpTypeFlagsForVersion(v, true, true, false), row.full);
        EXPECT_EQ(DumpTypeFlagsForVersion(v, true, true, true), row.fullCompressed);
    }
}

// --- the engine's tables, restored after each test ---

class DebugHelpTables : public ::testing::Test {
protected:
    // A copy of the whole structure, so a test may change any entry without touching what later
    // tests see.
    void SetUp() override { saved = g_DebugHelp; }
    void TearDown() override { g_DebugHelp = saved; }
    DebugHelpEngine saved;
};

BOOL CALLBACK EchoRoutine(PVOID parameter, PMINIDUMP_CALLBACK_INPUT input, PMINIDUMP_CALLBACK_OUTPUT output,
                          PVOID table) {
    // Proves every argument arrived: the parameter, both records, the table.
    auto* seen = static_cast<PVOID*>(parameter);
    seen[0] = input;
    seen[1] = output;
    seen[2] = table;
    // An unusual value, neither TRUE nor FALSE, so the caller's test can see that the result comes
    // through unchanged.
    return 7;
}

TEST_F(DebugHelpTables, RegisterRefusesKindsOutsideOneToSeven) {
    for (int kind : {0, 8, -1, 100}) EXPECT_EQ(RegisterDumpCallback(kind, EchoRoutine), -1) << kind;
    // Compares each slot with the saved copy, including slot 0, to show that the refused kinds
    // wrote nowhere.
    for (int kind = 0; kind < kDumpSizeCount; ++kind)
        EXPECT_EQ(g_DebugHelp.Routines.DumpCallbackRoutines[kind], saved.Routines.DumpCallbackRoutines[kind]);
    EXPECT_EQ(RegisterDumpCallback(DumpSizeFullCompressed, EchoRoutine), 0);
    EXPECT_EQ(g_DebugHelp.Routines.DumpCallbackRoutines[DumpSizeFullCompressed], EchoRoutine);
    // Null is a valid routine for an allowed kind and clears its slot.
    EXPECT_EQ(RegisterDumpCallback(DumpSizeFullCompressed, nullptr), 0);
    EXPECT_EQ(g_DebugHelp.Routines.DumpCallbackRoutines[DumpSizeFullCompressed], nullptr);
}

TEST_F(DebugHelpTables, CallPassesParameterRecordsAndTable) {
    MonitorConfiguration config;
    InitializeConfiguration(config);
    CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
    PVOID seen[3] = {};
    request->RoutineParameter = seen;
    RegisterDumpCallback(DumpSizeCallback, EchoRoutine);
    auto* input = reinterpret_cast<PMINIDUMP_CALLBACK_INPUT>(0x1000);
    auto* output = reinterpret_cast<PMINIDUMP_CALLBACK_OUTPUT>(0x2000);
    EXPECT_EQ(CallDumpCallbackRoutine(DumpSizeCallback, request->RoutineParameter, input, output), 7);
    EXPECT_EQ(seen[0], input);
    EXPECT_EQ(seen[1], output);
    EXPECT_EQ(seen[2], static_cast<PVOID>(g_DebugHelp.Routines.DumpCallbackRoutines));
    // The cloning entries follow the eight routines directly.
    EXPECT_EQ(reinterpret_cast<BYTE*>(&g_DebugHelp.Routines.PssCaptureSnapshot),
              reinterpret_cast<BYTE*>(g_DebugHelp.Routines.DumpCallbackRoutines) + 8 * sizeof(PVOID));
    Release(request);
}

// The folder of this test program and the build folder above it.
std::wstring BuildFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring exe = path;
    std::wstring folder = exe.substr(0, exe.rfind(L'\\'));
    return folder.substr(0, folder.rfind(L'\\'));
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST_F(DebugHelpTables, CallbackLibraryResults) {
    // A kind out of range or a null path yields 0xFFFFFFFF, while a library that does not load
    // yields the Windows error code, so callers can tell the two apart.
    EXPECT_EQ(LoadDumpCallbackLibrary(0, L"x.dll"), 0xFFFFFFFFu);
    EXPECT_EQ(LoadDumpCallbackLibrary(8, L"x.dll"), 0xFFFFFFFFu);
    EXPECT_EQ(LoadDumpCallbackLibrary(DumpSizeCallback, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(LoadDumpCallbackLibrary(DumpSizeCallback, L"C:\\no-such-folder\\none.dll"),
              static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    const std::wstring without = BuildFolder() + L"\\targets\\no_callback_export.dll";
    const std::wstring with = BuildFolder() + L"\\targets\\dump_callback.dll";
    ASSERT_TRUE(Exists(without) && Exists(with)) << "callback libraries not built";

    // Registered first so that the failed load below has something to clear: a library without the
    // export leaves the slot null, not the old routine in place.
    RegisterDumpCallback(DumpSizeCallback, EchoRoutine);
    EXPECT_EQ(LoadDumpCallbackLibrary(DumpSizeCallback, without.c_str()), kCallbackExportMissing);
    EXPECT_EQ(g_DebugHelp.Routines.DumpCallbackRoutines[DumpSizeCallback], nullptr);
    EXPECT_EQ(LoadDumpCallbackLibrary(DumpSizeCallback, with.c_str()), 0u);
    EXPECT_NE(g_DebugHelp.Routines.DumpCallbackRoutines[DumpSizeCallback], nullptr);
}

// The stand-in library, copied under another name so that the loader does
// not swap in its own dbghelp.
class DebugHelpVersion : public ::testing::Test {
protected:
    HMODULE Load(const wchar_t* variant) {
        const std::wstring source = BuildFolder() + L"\\fakes\\" + variant + L"\\dbghelp.dll";
        if (!Exists(source)) return nullptr;
        copy = FreshTempName((std::wstring(L"corvane-fakehelp-") + variant).c_str()) + L".dll";
        CopyFileW(source.c_str(), copy.c_str(), FALSE);
        module = LoadLibraryW(copy.c_str());
        return module;
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"CORVANE_FAKE_DBGHELP", nullptr);
        if (module) FreeLibrary(module);
        if (!copy.empty()) DeleteFileW(copy.c_str());
    }
    HMODULE module = nullptr;
    std::wstring copy;
};

TEST_F(DebugHelpVersion, ReportedVersionAboveFourIsTaken) {
    ASSERT_NE(Load(L"dbghelp"), nullptr) << "stand-in library not built";
    DebugHelpApiVersion version;
    SetEnvironmentVariableW(L"CORVANE_FAKE_DBGHELP", L"version=6.3");
    ASSERT_TRUE(GetDebugHelpVersion(module, version));
    EXPECT_EQ(version.MajorVersion, 6);
    EXPECT_EQ(version.MinorVersion, 3);
    EXPECT_EQ(ComputeDumpTypeFlags(module, false, false, false), 0x001005ACu);
    EXPECT_EQ(ComputeDumpTypeFlags(module, true, true, false), 0x00001927u);

    SetEnvironmentVariableW(L"CORVANE_FAKE_DBGHELP", L"version=10.0");
    EXPECT_EQ(ComputeDumpTypeFlags(module, true, true, false), 0x00469927u);

    // 5.0 is reported as such, and no flag set exists for it.
    SetEnvironmentVariableW(L"CORVANE_FAKE_DBGHELP", L"version=5.0");
    // Reading the version succeeds even though the flags are zero; the two results have to be
    // judged separately.
    ASSERT_TRUE(GetDebugHelpVersion(module, version));
    EXPECT_EQ(version.MajorVersion, 5);
    EXPECT_EQ(ComputeDumpTypeFlags(module, true, false, false), 0u);
}

TEST_F(DebugHelpVersion, FourIsVersionedByExports) {
    ASSERT_NE(Load(L"dbghelp"), nullptr) << "stand-in library not built";
    // A reported 4.0 is not taken as it stands. The exports decide, and this library's give 5.1,
    // whose triage flags in the table are 0x0000000C.
    SetEnvironmentVariableW(L"CORVANE_FAKE_DBGHELP", L"version=4.0");
    DebugHelpApiVersion version;
    ASSERT_TRUE(GetDebugHelpVersion(module, version));
    // Its only export of the list is MiniDumpWriteDump.
    EXPECT_EQ(version.MajorVersion, 5);
    EXPECT_EQ(version.MinorVersion, 1);
    EXPECT_EQ(ComputeDumpTypeFlags(module, false, false, false), 0x0000000Cu);
}

TEST_F(DebugHelpVersion, NoKnownExportNoVersion) {
    ASSERT_NE(Load(L"dbghelp-noexport"), nullptr) << "stand-in library not built";
    SetEnvironmentVariableW(L"CORVANE_FAKE_DBGHELP", L"version=4.0");
    // Starts with values other than zero to show that a failure clears the structure rather than
    // leaving old numbers.
    DebugHelpApiVersion version = {1, 2, 3, 4};
    EXPECT_FALSE(GetDebugHelpVersion(module, version));
    EXPECT_EQ(version.MajorVersion, 0);
    EXPECT_EQ(version.Revision, 0);
    EXPECT_EQ(ComputeDumpTypeFlags(module, true, true, false), 0u);
}

TEST(DebugHelpPlatform, SystemLibraryHasAVersionAndFlags) {
    HMODULE module = LoadLibraryW(L"dbghelp.dll");
    ASSERT_NE(module, nullptr);
    DebugHelpApiVersion version;
    ASSERT_TRUE(GetDebugHelpVersion(module, version));
    // Only a lower bound, because the version depends on the system the test runs on.
    EXPECT_GE(version.MajorVersion, 5);
    EXPECT_NE(ComputeDumpTypeFlags(module, true, false, false), 0u);
}

// --- the exception guard around operator routines ---

volatile int g_Zero = 0;

BOOL CALLBACK DividingRoutine(PVOID, PMINIDUMP_CALLBACK_INPUT, PMINIDUMP_CALLBACK_OUTPUT, PVOID) {
    // The volatile divisor keeps the compiler from working out the division beforehand, so the
    // fault occurs at run time as a hardware exception.
    return 100 / g_Zero;
}

// Throws and catches within itself, so the guard around it must not step in; 41 + 1 comes back as
// 42.
BOOL CALLBACK CatchingRoutine(PVOID, PVOID, PVOID, PVOID) {
    try {
        throw 41;
    } catch (int value) {
        return value + 1;
    }
}

BOOL CALLBACK ThrowingRoutine(PVOID, PVOID, PVOID, PVOID) {
    throw 5;
}

// Writes to stderr because the death tests match their pattern against that stream. The code is
// printed as a signed number, so codes from 0x80000000 up appear negative.
void ExitWith9(DWORD code) {
    fprintf(stderr, "code %ld\n", static_cast<long>(code));
    ExitProcess(9);
}

TEST(DebugHelpGuard, ExceptionsHandledInsideStayInside) {
    // Getting 42 back also proves that the action did not run, since it would have ended the
    // process.
    EXPECT_EQ(CallWithExceptionGuard(CatchingRoutine, nullptr, nullptr, nullptr, nullptr, ExitWith9), 42);
}

TEST(DebugHelpGuardDeathTest, EscapingExceptionsReachTheAction) {
    // The cast is needed because this routine declares typed record pointers. The code -1073741676
    // is 0xC0000094, integer division by zero, read as signed.
    EXPECT_EXIT(CallWithExceptionGuard(reinterpret_cast<GuardedRoutine>(DividingRoutine), nullptr, nullptr, nullptr,
                                       nullptr, ExitWith9),
                ::testing::ExitedWithCode(9), "code -1073741676");
    // A C++ exception that leaves its routine arrives as a code chosen by the compiler's runtime,
    // so this number is tied to the toolchain.
    EXPECT_EXIT(CallWithExceptionGuard(ThrowingRoutine, nullptr, nullptr, nullptr, nullptr, ExitWith9),
                ::testing::ExitedWithCode(9), "code 541541187");
}

TEST(DebugHelpGuardDeathTest, RoutineExceptionPrintsAndExitsWithOne) {
    // Beside the test program: the death-test child runs this body again and
    // must arrive at the same name.
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    const std::wstring path = std::wstring(exe) + L".guard-output.txt";
    DeleteFileW(path.c_str());

    EXPECT_EXIT(
        {
            _wfreopen(path.c_str(), L"w", stdout);
            setvbuf(stdout, nullptr, _IONBF, 0);
            MonitorConfiguration config;
            InitializeConfiguration(config);
            CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
            RegisterDumpCallback(DumpSizeCallback, DividingRoutine);
            CallDumpCallbackRoutine(DumpSizeCallback, request->RoutineParameter, nullptr, nullptr);
        },
        ::testing::ExitedWithCode(kExitCallbackFault), "");

    std::string text;
    if (FILE* in = _wfopen(path.c_str(), L"rb")) {
        char chunk[256];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), in)) > 0) text.append(chunk, n);
        fclose(in);
    }
    DeleteFileW(path.c_str());
    std::string plain;
    for (char c : text) {
        if (c != '\r') plain.push_back(c);
    }
    EXPECT_EQ(plain, "Exception in MiniDumpWriteDump Callback:\n-1073741676\n\n");
}

}  // namespace
