// The hand-over to the 64-bit image: where the image is written, how the
// embedded resource is written out, and the launch road's decision.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>

#include "../support/folder_files.h"
#include "debugger/relaunch.h"
#include "run/configuration.h"
#include "run/quit_state.h"

namespace {

// The extension starts at the last dot after the last backslash, so corvane.x86.exe loses just
// ".exe" and gains "64.exe". The new extension is lower case whatever the old one was, and a name
// without an extension has "64.exe" appended.
TEST(RelaunchImagePath, ReplacesTheExtensionOfTheFileName) {
    struct Case {
        const wchar_t* image;
        const wchar_t* expected;
    } cases[] = {
        {L"C:\\tools\\corvane.exe", L"C:\\tools\\corvane64.exe"},
        {L"C:\\tools\\Corvane.EXE", L"C:\\tools\\Corvane64.exe"},
        {L"C:\\tools\\corvane.x86.exe", L"C:\\tools\\corvane.x8664.exe"},
        // A dot in a folder name is not the file's extension.
        {L"C:\\v1.2\\corvane", L"C:\\v1.2\\corvane64.exe"},
        {L"corvane.exe", L"corvane64.exe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RelaunchImagePath(c.image), c.expected) << testing::PrintToString(c.image);
    }
}

TEST(RelaunchImagePath, RefusesAPathLongerThanTheLimit) {
    // "64.exe" replaces ".exe": the result is two characters longer.
    const std::wstring folder = L"C:\\" + std::wstring(kRelaunchPathMaxChars - 2 - 15, L'f') + L"\\";
    // The 15 taken off above is the three characters of "C:\", the closing backslash and the
    // eleven of corvane.exe.
    const std::wstring fits = folder + L"corvane.exe";  // 257 characters: 259 after
    ASSERT_EQ(fits.size(), kRelaunchPathMaxChars - 2);
    EXPECT_EQ(RelaunchImagePath(fits).size(), kRelaunchPathMaxChars);
    // One character more would give a result of limit plus one. The refusal is an empty string,
    // not a shortened path that would name a different file.
    EXPECT_EQ(RelaunchImagePath(folder + L"corvane1.exe"), L"");
}

// The folder part of the image is dropped and its file name joined to the new folder. A backslash
// is added where the folder does not end in one, and an image without a folder is taken whole as
// the file name.
TEST(FolderImagePath, PutsTheFileNameIntoTheFolder) {
    struct Case {
        const wchar_t* folder;
        const wchar_t* image;
        const wchar_t* expected;
    } cases[] = {
        {L"C:\\Temp", L"D:\\tools\\corvane64.exe", L"C:\\Temp\\corvane64.exe"},
        {L"C:\\Temp\\", L"D:\\tools\\corvane64.exe", L"C:\\Temp\\corvane64.exe"},
        {L"C:\\Temp", L"corvane64.exe", L"C:\\Temp\\corvane64.exe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FolderImagePath(c.folder, c.image), c.expected) << testing::PrintToString(c.folder);
    }
    // The folder alone already fills the limit, so nothing can be appended and the result is
    // empty.
    EXPECT_EQ(FolderImagePath(std::wstring(kRelaunchPathMaxChars, L't'), L"D:\\corvane64.exe"), L"");
}

// The instance number goes in before the extension, or at the end when there is none. Attempt 0
// adds nothing further, while a later attempt adds a second number: 1234 with attempt 2 gives
// "-1234-2". The row with 4294967295, the largest DWORD, shows that the number is written
// unsigned.
TEST(InstanceImagePath, NamesTheImageOfOneInstance) {
    struct Case {
        const wchar_t* shared;
        DWORD instance;
        unsigned attempt;
        const wchar_t* expected;
    } cases[] = {
        {L"C:\\tools\\corvane64.exe", 1234, 0, L"C:\\tools\\corvane64-1234.exe"},
        {L"C:\\tools\\corvane64.exe", 1234, 2, L"C:\\tools\\corvane64-1234-2.exe"},
        {L"C:\\Temp\\corvane64.exe", 4294967295u, 99, L"C:\\Temp\\corvane64-4294967295-99.exe"},
        // A dot in a folder name is not the file's extension.
        {L"C:\\v1.2\\corvane64", 8, 0, L"C:\\v1.2\\corvane64-8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InstanceImagePath(c.shared, c.instance, c.attempt), c.expected) << testing::PrintToString(c.shared);
    }
}

// The 17 taken off below is "C:\", the closing backslash and the thirteen characters of
// corvane64.exe. Instance 12 then lands exactly on the limit, and instance 123 adds "-123", one
// character too many.
TEST(InstanceImagePath, RefusesAPathLongerThanTheLimit) {
    // "-12" makes the name three characters longer.
    const std::wstring folder = L"C:\\" + std::wstring(kRelaunchPathMaxChars - 3 - 17, L'f') + L"\\";
    const std::wstring fits = folder + L"corvane64.exe";
    ASSERT_EQ(fits.size(), kRelaunchPathMaxChars - 3);
    EXPECT_EQ(InstanceImagePath(fits, 12, 0).size(), kRelaunchPathMaxChars);
    EXPECT_EQ(InstanceImagePath(fits, 123, 0), L"");
}

// A fresh folder of its own under the temporary folder, removed afterwards.
class ExtractImageResourceTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = MakeScratchFolder(L"corvane-relaunch");
        ASSERT_NE(GetFileAttributesW(folder_.c_str()), INVALID_FILE_ATTRIBUTES) << "no scratch folder";
        path_ = folder_ + L"\\corvane64.exe";
    }
    void TearDown() override {
        RemoveFolderAndFiles(folder_);
    }

    // Creates or overwrites path_ with exactly these bytes; binary mode keeps line feeds from
    // being expanded. A failed assertion here leaves this helper but not the test that called it.
    // Inside the fixture the name hides the Win32 function WriteFile.
    void WriteFile(const std::string& bytes) {
        FILE* file = _wfopen(path_.c_str(), L"wb");
        ASSERT_NE(file, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
    }
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::string ReadFile() {
        std::string bytes;
        if (FILE* file = _wfopen(path_.c_str(), L"rb")) {
            char chunk[512];
            for (size_t n; (n = fread(chunk, 1, sizeof(chunk), file)) > 0;) bytes.append(chunk, n);
            fclose(file);
        }
        return bytes;
    }

    std::wstring folder_;
    std::wstring path_;
};

// The length is given because the literal holds zero bytes at positions 2 and 8; built from the
// bare pointer, the string would stop after "MZ".
const std::string kImageBytes("MZ\0image\0\xff", 10);

// The test program has to carry a resource named RCTESTIMAGE whose content equals kImageBytes.
TEST_F(ExtractImageResourceTest, WritesEveryByteIntoANewFile) {
    DWORD error = 0;
    ASSERT_TRUE(ExtractImageResource(L"RCTESTIMAGE", path_.c_str(), error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(ReadFile(), kImageBytes);
}

// In the second row both the resource is missing and the file exists, and the missing resource is
// what gets reported. In both rows the file must keep its old content, so a failure may neither
// truncate nor delete it.
TEST_F(ExtractImageResourceTest, AnExistingFileIsLeftToItsOwner) {
    // Another instance's image under that name: this one takes another.
    struct Case {
        const wchar_t* resource;
        DWORD error;
    } cases[] = {
        {L"RCTESTIMAGE", ERROR_FILE_EXISTS},
        {L"RCNOSUCHIMAGE", ERROR_RESOURCE_NAME_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Written again for each row, so that one row's outcome cannot affect the next.
        WriteFile("an image of another instance");
        DWORD error = 0;
        EXPECT_FALSE(ExtractImageResource(c.resource, path_.c_str(), error)) << c.resource;
        EXPECT_EQ(error, c.error) << c.resource;
        EXPECT_EQ(ReadFile(), "an image of another instance") << c.resource;
    }
}

// The parent folder is missing, so the system's own error comes back through the out parameter,
// and the function does not create the folder to make room for the file.
TEST_F(ExtractImageResourceTest, AFileThatCannotBeCreatedFails) {
    const std::wstring missing = folder_ + L"\\no-such-folder\\corvane64.exe";
    DWORD error = 0;
    EXPECT_FALSE(ExtractImageResource(L"RCTESTIMAGE", missing.c_str(), error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(missing.c_str()), INVALID_FILE_ATTRIBUTES);
}

// Stand-ins for the platform steps of the launch road's hand-over.
bool g_Wow64 = false;
int g_RelaunchCalls = 0;
// Sampled inside the fake relaunch, because once HandOverLaunch has returned the order of the two
// steps can no longer be told.
bool g_JitEventSetAtRelaunch = false;
HANDLE g_JitEvent = nullptr;

bool FakeIsWow64Self() { return g_Wow64; }
// Returns 3, a value that would show up in g_QuitReason if the caller passed the relaunch result
// on.
int FakeRelaunch64(MonitorConfiguration&) {
    ++g_RelaunchCalls;
    // A timeout of zero asks for the state without waiting. The event is created as manual-reset,
    // so asking does not clear it.
    g_JitEventSetAtRelaunch = g_JitEvent != nullptr && WaitForSingleObject(g_JitEvent, 0) == WAIT_OBJECT_0;
    return 3;
}

// Both conditions must hold: the error is ERROR_NOT_SUPPORTED and the process runs under WOW64. In
// the other rows the relaunch is not called and the quit reason stays 0, leaving the error to the
// caller.
TEST(HandOverLaunch, OnlyAnUnsupportedImageUnderWow64IsHandedOver) {
    struct Case {
        DWORD error;
        bool wow64;
        bool handedOver;
    } cases[] = {
        {ERROR_NOT_SUPPORTED, true, true},
        {ERROR_NOT_SUPPORTED, false, false},  // a 64-bit build reports the error
        {ERROR_FILE_NOT_FOUND, true, false},
        {ERROR_BAD_EXE_FORMAT, true, false},
    };
    for (const Case& c : cases) {
        MonitorConfiguration config;
        InitializeConfiguration(config);
        // The quit event and the reason are global, so a row that hands over would otherwise leave
        // its -998 for the next one.
        ResetEvent(g_QuitEvent);
        g_QuitReason = 0;
        g_Wow64 = c.wow64;
        g_RelaunchCalls = 0;
        EXPECT_EQ(HandOverLaunch(config, c.error, FakeIsWow64Self, FakeRelaunch64), c.handedOver) << c.error;
        EXPECT_EQ(g_RelaunchCalls, c.handedOver ? 1 : 0) << c.error;
        // The 64-bit instance's result does not become the reason.
        EXPECT_EQ(g_QuitReason, c.handedOver ? -998 : 0) << c.error;
    }
    ResetEvent(g_QuitEvent);
    g_QuitReason = 0;
}

// The event must be signalled before the relaunch starts, and only when the configuration carries
// a just-in-time address. With kJitAddressUnset the relaunch still takes place but the event stays
// unset, although a valid handle is configured.
TEST(HandOverLaunch, SetsTheJustInTimeEventBeforeTheRelaunch) {
    struct Case {
        ULONG64 infoAddress;
        bool eventSet;
    } cases[] = {
        {0x1000, true},
        {kJitAddressUnset, false},
    };
    for (const Case& c : cases) {
        MonitorConfiguration config;
        InitializeConfiguration(config);
        g_JitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(g_JitEvent, nullptr);
        config.JitInfoAddress = c.infoAddress;
        config.JitEvent = reinterpret_cast<ULONG_PTR>(g_JitEvent);
        g_Wow64 = true;
        // The fake overwrites g_JitEventSetAtRelaunch on each call, so the second row does not
        // inherit the first row's true once the relaunch has run.
        ASSERT_TRUE(HandOverLaunch(config, ERROR_NOT_SUPPORTED, FakeIsWow64Self, FakeRelaunch64));
        EXPECT_EQ(g_JitEventSetAtRelaunch, c.eventSet) << c.infoAddress;
        CloseHandle(g_JitEvent);
        // Cleared along with the close, because the fake waits on any handle that is not null.
        g_JitEvent = nullptr;
    }
    ResetEvent(g_QuitEvent);
    g_QuitReason = 0;
}

}  // namespace
