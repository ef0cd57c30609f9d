// Install and uninstall against a scratch key under HKEY_CURRENT_USER that
// stands in for HKEY_LOCAL_MACHINE, so the machine's AeDebug key is never
// touched by these tests.
#include <gtest/gtest.h>

#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "../support/stdout_capture.h"
#include "aedebug/aedebug.h"
#include "aedebug/debugger_command.h"
#include "run/configuration.h"

namespace {

constexpr const wchar_t* kAeDebugPath = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug";

std::wstring ProgramPath() {
    wchar_t path[1024] = {};
    GetModuleFileNameW(nullptr, path, 1024);
    return path;
}

// The program image of the same build, beside the tests' folder: another
// Corvane image than this test program.
std::wstring OtherCorvaneImage() {
    std::wstring path = ProgramPath();
    path.erase(path.find_last_of(L'\\'));
    path.erase(path.find_last_of(L'\\') + 1);
    return path + L"corvane.exe";
}

class AeDebugRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        scratchPath_ = L"Software\\CorvaneUnitTests\\" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                       std::to_wstring(GetTickCount());
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, scratchPath_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &root_, nullptr),
                  ERROR_SUCCESS);
        InitializeConfiguration(config_);
        wcscpy_s(folder_, L"C:\\Crash Dumps");
        config_.DumpFolder = folder_;
        config_.DumpFull = true;
    }
    void TearDown() override {
        RegCloseKey(root_);
        RegDeleteTreeW(HKEY_CURRENT_USER, scratchPath_.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\CorvaneUnitTests");
    }

    HKEY Open(const std::wstring& sub) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root_, sub.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return nullptr;
        return key;
    }
    void CreateAeDebug() {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(root_, kAeDebugPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    void SetValue(const std::wstring& sub, const wchar_t* name, const std::wstring& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(root_, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * 2));
        RegCloseKey(key);
    }
    std::optional<std::wstring> Value(const std::wstring& sub, const wchar_t* name) {
        wchar_t buffer[4096] = {};
        DWORD size = sizeof(buffer) - sizeof(wchar_t);
        DWORD type = 0;
        HKEY key = Open(sub);
        if (key == nullptr) return std::nullopt;
        LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) return std::nullopt;
        return std::wstring(buffer);
    }
    bool KeyExists(const std::wstring& sub) {
        HKEY key = Open(sub);
        if (key) RegCloseKey(key);
        return key != nullptr;
    }
    std::wstring Backup() const { return std::wstring(kAeDebugPath) + L"\\Corvane"; }

    struct Stored {
        DWORD type = REG_NONE;
        std::vector<BYTE> data;
        bool operator==(const Stored& other) const { return type == other.type && data == other.data; }
    };
    void SetRaw(const std::wstring& sub, const wchar_t* name, DWORD type, const void* data, size_t bytes) {
        HKEY key = Open(sub);
        ASSERT_NE(key, nullptr);
        RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(bytes));
        RegCloseKey(key);
    }
    Stored Raw(const std::wstring& sub, const wchar_t* name) {
        Stored stored;
        HKEY key = Open(sub);
        if (key == nullptr) return stored;
        stored.data.resize(8192);
        DWORD size = static_cast<DWORD>(stored.data.size());
        if (RegQueryValueExW(key, name, nullptr, &stored.type, stored.data.data(), &size) != ERROR_SUCCESS) {
            stored = Stored();
        } else {
            stored.data.resize(size);
        }
        RegCloseKey(key);
        return stored;
    }

    std::wstring ExpectedCommand() { return BuildDebuggerCommand(config_, ProgramPath().c_str(), 10); }

    std::wstring scratchPath_;
    HKEY root_ = nullptr;
    MonitorConfiguration config_;
    wchar_t folder_[kDumpFolderChars] = {};
};

}  // namespace

TEST_F(AeDebugRegistry, InstallTwiceThenUninstallRestoresTheOriginalValues) {
    SetValue(kAeDebugPath, L"Debugger", L"winedbg --auto %ld %ld");
    SetValue(kAeDebugPath, L"Auto", L"1");

    StdoutCapture first;
    ASSERT_EQ(InstallAeDebugAt(root_, config_), 0u);
    std::wstring printed = first.Finish();
    EXPECT_EQ(Value(kAeDebugPath, L"Auto"), L"1");
    EXPECT_EQ(Value(kAeDebugPath, L"Debugger"), ExpectedCommand());
    EXPECT_EQ(Value(Backup(), L"Debugger"), L"winedbg --auto %ld %ld");
    EXPECT_EQ(Value(Backup(), L"Auto"), L"1");
    EXPECT_NE(printed.find(L"Set to:\n  HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug\n"
                           L"    (REG_SZ) Auto     = 1\n    (REG_SZ) Debugger = \""),
              std::wstring::npos)
        << printed;
    EXPECT_NE(printed.find(L" -ma -j \"C:\\Crash Dumps\" %ld %ld %p\n\n"), std::wstring::npos) << printed;

    // The second install sees its own path and keeps the first backup.
    config_.DumpFull = false;
    config_.DumpMini = true;
    StdoutCapture second;
    ASSERT_EQ(InstallAeDebugAt(root_, config_), 0u);
    second.Finish();
    EXPECT_EQ(Value(kAeDebugPath, L"Debugger"), ExpectedCommand());
    EXPECT_EQ(Value(Backup(), L"Debugger"), L"winedbg --auto %ld %ld");

    StdoutCapture third;
    ASSERT_EQ(UninstallAeDebugAt(root_), 0u);
    printed = third.Finish();
    EXPECT_EQ(Value(kAeDebugPath, L"Debugger"), L"winedbg --auto %ld %ld");
    EXPECT_EQ(Value(kAeDebugPath, L"Auto"), L"1");
    EXPECT_FALSE(KeyExists(Backup()));
    EXPECT_EQ(printed,
              L"Reset to:\n  HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug\n"
              "    (REG_SZ) Auto     = 1\n    (REG_SZ) Debugger = winedbg --auto %ld %ld\n\n");
}

TEST_F(AeDebugRegistry, InstallWithoutValuesLeavesAnEmptyBackupAndUninstallDeletes) {
    StdoutCapture install;
    ASSERT_EQ(InstallAeDebugAt(root_, config_), 0u);
    install.Finish();
    ASSERT_TRUE(KeyExists(Backup()));
    EXPECT_FALSE(Value(Backup(), L"Auto"));
    EXPECT_FALSE(Value(Backup(), L"Debugger"));

    StdoutCapture uninstall;
    ASSERT_EQ(UninstallAeDebugAt(root_), 0u);
    EXPECT_EQ(uninstall.Finish(),
              L"Reset to:\n  HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug\n"
              "    (REG_SZ) Auto     = <deleted>\n    (REG_SZ) Debugger = <deleted>\n\n");
    EXPECT_FALSE(Value(kAeDebugPath, L"Auto"));
    EXPECT_FALSE(Value(kAeDebugPath, L"Debugger"));
    EXPECT_FALSE(KeyExists(Backup()));
}

TEST_F(AeDebugRegistry, UninstallWithoutBackupDeletesOnlyOurOwnValues) {
    const std::wstring key = L"  HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug\\Corvane\\\n\n";
    // The deletion is announced only where it happens.
    const std::wstring deleting = L"Corvane's backup key is missing. Defaulting to value deletion.\n" + key;
    const std::wstring keeping = L"Corvane's backup key is missing.\n" + key;
    const std::wstring deleted =
        L"Reset to:\n  HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug\n"
        "    (REG_SZ) Auto     = <deleted>\n    (REG_SZ) Debugger = <deleted>\n\n";
    const struct {
        const char* name;
        std::optional<std::wstring> debugger;
        bool kept;
        std::wstring report;
    } cases[] = {
        // Another debugger's values, never replaced by this program: kept.
        {"foreign", L"winedbg --auto %ld %ld", true,
         keeping + L"The Debugger value is not Corvane's; both values are left as they are:\n"
         "  HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug\n"
         "    (REG_SZ) Auto     = 0\n    (REG_SZ) Debugger = winedbg --auto %ld %ld\n\n"},
        // Our own install that could not save a backup can still be undone.
        {"own", ExpectedCommand(), false, deleting + deleted},
        {"no debugger", std::nullopt, false, deleting + deleted},
    };
    for (const auto& c : cases) {
        SetValue(kAeDebugPath, L"Auto", L"0");
        if (c.debugger) SetValue(kAeDebugPath, L"Debugger", *c.debugger);
        StdoutCapture out;
        ASSERT_EQ(UninstallAeDebugAt(root_), 0u) << c.name;
        EXPECT_EQ(out.Finish(), c.report) << c.name;
        if (c.kept) {
            EXPECT_EQ(Value(kAeDebugPath, L"Auto"), L"0") << c.name;
            EXPECT_EQ(Value(kAeDebugPath, L"Debugger"), c.debugger) << c.name;
        } else {
            EXPECT_FALSE(Value(kAeDebugPath, L"Auto")) << c.name;
            EXPECT_FALSE(Value(kAeDebugPath, L"Debugger")) << c.name;
        }
        EXPECT_FALSE(KeyExists(Backup())) << c.name;
        HKEY key = Open(kAeDebugPath);
        ASSERT_NE(key, nullptr);
        RegDeleteValueW(key, L"Debugger");
        RegDeleteValueW(key, L"Auto");
        RegCloseKey(key);
    }
}

TEST_F(AeDebugRegistry, UninstallWithoutTheKeyReportsTheOpenFailure) {
    StdoutCapture out;
    EXPECT_EQ(UninstallAeDebugAt(root_), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(out.Finish(), L"Error opening HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug\n");
}

TEST_F(AeDebugRegistry, AStaleBackupOfAnotherStateIsReplaced) {
    SetValue(Backup(), L"Debugger", L"stale");
    SetValue(Backup(), L"Auto", L"0");
    SetValue(kAeDebugPath, L"Debugger", L"drwtsn32 -p %ld -e %ld -g");
    StdoutCapture out;
    ASSERT_EQ(InstallAeDebugAt(root_, config_), 0u);
    out.Finish();
    EXPECT_EQ(Value(Backup(), L"Debugger"), L"drwtsn32 -p %ld -e %ld -g");
    EXPECT_FALSE(Value(Backup(), L"Auto"));
}

// Another debugger's values keep their types: an expandable Debugger and a
// numeric Auto are saved and put back as they were, not lost.
TEST_F(AeDebugRegistry, ValuesOfOtherTypesSurviveTheRoundTripWithTheirTypes) {
    CreateAeDebug();
    const std::wstring expandable = L"%SystemRoot%\\other.exe -p %ld -e %ld";
    SetRaw(kAeDebugPath, L"Debugger", REG_EXPAND_SZ, expandable.c_str(), (expandable.size() + 1) * 2);
    const DWORD one = 1;
    SetRaw(kAeDebugPath, L"Auto", REG_DWORD, &one, sizeof(one));
    const Stored debugger = Raw(kAeDebugPath, L"Debugger");
    const Stored autoValue = Raw(kAeDebugPath, L"Auto");

    StdoutCapture install;
    ASSERT_EQ(InstallAeDebugAt(root_, config_), 0u);
    install.Finish();
    EXPECT_EQ(Raw(Backup(), L"Debugger"), debugger);
    EXPECT_EQ(Raw(Backup(), L"Auto"), autoValue);
    EXPECT_EQ(Raw(kAeDebugPath, L"Auto").type, static_cast<DWORD>(REG_SZ));

    StdoutCapture uninstall;
    ASSERT_EQ(UninstallAeDebugAt(root_), 0u);
    EXPECT_EQ(uninstall.Finish(),
              L"Reset to:\n  HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug\n"
              L"    (REG_DWORD) Auto     = 1\n    (REG_EXPAND_SZ) Debugger = %SystemRoot%\\other.exe -p %ld -e %ld\n\n");
    EXPECT_EQ(Raw(kAeDebugPath, L"Debugger"), debugger);
    EXPECT_EQ(Raw(kAeDebugPath, L"Auto"), autoValue);
    EXPECT_FALSE(KeyExists(Backup()));
}

// A registration by another Corvane image (the other of the two images, or
// a copy elsewhere) is Corvane's own: installing over it keeps the backup of
// the values from before, and without a backup it is removed.
TEST_F(AeDebugRegistry, ARegistrationOfAnotherCorvaneImageCountsAsOurOwn) {
    const std::wstring other = OtherCorvaneImage();
    ASSERT_NE(GetFileAttributesW(other.c_str()), INVALID_FILE_ATTRIBUTES) << "not built: " << std::string(other.begin(), other.end());
    const std::wstring otherCommand = L"\"" + other + L"\" -ma -j \"C:\\dumps\" %ld %ld %p";
    SetValue(Backup(), L"Debugger", L"winedbg --auto %ld %ld");
    SetValue(Backup(), L"Auto", L"1");
    SetValue(kAeDebugPath, L"Debugger", otherCommand);
    SetValue(kAeDebugPath, L"Auto", L"1");

    StdoutCapture install;
    ASSERT_EQ(InstallAeDebugAt(root_, config_), 0u);
    install.Finish();
    EXPECT_EQ(Value(kAeDebugPath, L"Debugger"), ExpectedCommand());
    EXPECT_EQ(Value(Backup(), L"Debugger"), L"winedbg --auto %ld %ld");
    EXPECT_EQ(Value(Backup(), L"Auto"), L"1");

    // Without a backup, the other image's registration is removed too.
    HKEY key = Open(kAeDebugPath);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(RegDeleteKeyW(key, L"Corvane"), ERROR_SUCCESS);
    RegCloseKey(key);
    SetValue(kAeDebugPath, L"Debugger", otherCommand);
    StdoutCapture uninstall;
    ASSERT_EQ(UninstallAeDebugAt(root_), 0u);
    const std::wstring printed = uninstall.Finish();
    EXPECT_NE(printed.find(L"    (REG_SZ) Auto     = <deleted>\n    (REG_SZ) Debugger = <deleted>\n\n"),
              std::wstring::npos)
        << printed;
    EXPECT_FALSE(Value(kAeDebugPath, L"Debugger"));
    EXPECT_FALSE(Value(kAeDebugPath, L"Auto"));

    // A program without Corvane's version resource (Wine's own debugger)
    // is another debugger.
    SetValue(kAeDebugPath, L"Debugger", L"winedbg --auto %ld %ld");
    StdoutCapture foreign;
    ASSERT_EQ(UninstallAeDebugAt(root_), 0u);
    foreign.Finish();
    EXPECT_TRUE(Value(kAeDebugPath, L"Debugger"));
}

// Stored string data without its terminating zero is read at its length.
TEST_F(AeDebugRegistry, UnterminatedValueIsBackedUpExactly) {
    CreateAeDebug();
    HKEY key = Open(kAeDebugPath);
    ASSERT_NE(key, nullptr);
    const wchar_t text[] = {L'a', L'b', L'c'};
    RegSetValueExW(key, L"Debugger", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text));
    RegCloseKey(key);

    StdoutCapture out;
    ASSERT_EQ(InstallAeDebugAt(root_, config_), 0u);
    out.Finish();
    EXPECT_EQ(Value(Backup(), L"Debugger"), L"abc");
}

// Previous values longer than the registry buffers are kept in full, not
// lost as unreadable.
TEST_F(AeDebugRegistry, LongPreviousValuesSurviveTheRoundTrip) {
    const std::wstring longDebugger = L"\"C:\\Other Debugger\\dbg.exe\" " + std::wstring(3000, L'x') + L" %ld %ld";
    SetValue(kAeDebugPath, L"Debugger", longDebugger);
    SetValue(kAeDebugPath, L"Auto", L"12345");
    StdoutCapture install;
    ASSERT_EQ(InstallAeDebugAt(root_, config_), 0u);
    install.Finish();
    StdoutCapture uninstall;
    ASSERT_EQ(UninstallAeDebugAt(root_), 0u);
    uninstall.Finish();

    HKEY key = Open(kAeDebugPath);
    ASSERT_NE(key, nullptr);
    std::wstring restored(4000, L'\0');
    DWORD size = static_cast<DWORD>(restored.size() * sizeof(wchar_t));
    ASSERT_EQ(RegQueryValueExW(key, L"Debugger", nullptr, nullptr, reinterpret_cast<BYTE*>(restored.data()), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    restored.resize(size / sizeof(wchar_t) - 1);
    EXPECT_EQ(restored, longDebugger);
    EXPECT_EQ(Value(kAeDebugPath, L"Auto"), L"12345");
}

// A command longer than the Debugger buffer is refused and nothing changes.
TEST_F(AeDebugRegistry, TooLongCommandIsRefusedWithoutChanges) {
    SetValue(kAeDebugPath, L"Debugger", L"winedbg --auto %ld %ld");
    std::wstring library;
    config_.DumpCallback = true;
    config_.CallbackLibrary = L"";
    size_t room = kDebuggerCommandChars - 1 - ExpectedCommand().size();

    // Exactly at the limit: installed.
    library = L"C:\\" + std::wstring(room - 3, L'f');
    config_.CallbackLibrary = library.c_str();
    ASSERT_EQ(ExpectedCommand().size(), kDebuggerCommandChars - 1);
    StdoutCapture ok;
    EXPECT_EQ(InstallAeDebugAt(root_, config_), 0u);
    ok.Finish();
    EXPECT_EQ(Value(kAeDebugPath, L"Debugger"), ExpectedCommand());
    StdoutCapture reset;
    ASSERT_EQ(UninstallAeDebugAt(root_), 0u);
    reset.Finish();
    ASSERT_EQ(Value(kAeDebugPath, L"Debugger"), L"winedbg --auto %ld %ld");

    // One character more: refused, registry as before, no backup.
    library += L"g";
    config_.CallbackLibrary = library.c_str();
    StdoutCapture refused;
    EXPECT_EQ(InstallAeDebugAt(root_, config_), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::wstring printed = refused.Finish();
    EXPECT_NE(printed.find(L"The Debugger command is 2048 characters long"), std::wstring::npos) << printed;
    EXPECT_EQ(Value(kAeDebugPath, L"Debugger"), L"winedbg --auto %ld %ld");
    EXPECT_FALSE(Value(kAeDebugPath, L"Auto"));
    EXPECT_FALSE(KeyExists(Backup()));
}
