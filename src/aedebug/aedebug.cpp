#include "aedebug/aedebug.h"

#include <string>
#include <vector>

#include "aedebug/debugger_command.h"
#include "diag/output.h"
#include "platform/wow64.h"
#include "run/configuration.h"

namespace {

constexpr const wchar_t* kAeDebugKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug";
constexpr const wchar_t* kBackupKey = L"Corvane";
constexpr const wchar_t* kAutoValue = L"Auto";
constexpr const wchar_t* kDebuggerValue = L"Debugger";

constexpr REGSAM kNativeView = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY;     // 0x103
constexpr REGSAM kWow6432View = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY;    // 0x203
constexpr size_t kProgramPathChars = 1024;

constexpr const wchar_t* kOpenFailed = L"Error opening HKLM\\SOFTWARE\\%sMicrosoft\\Windows NT\\CurrentVersion\\AeDebug\n";
constexpr const wchar_t* kBackupDeleteFailed =
    L"Error deleting HKLM\\SOFTWARE\\%sMicrosoft\\Windows NT\\CurrentVersion\\AeDebug\\Corvane\\\n";
constexpr const wchar_t* kAutoSetFailed =
    L"Error setting HKLM\\SOFTWARE\\%sMicrosoft\\Windows NT\\CurrentVersion\\AeDebug\\Auto\n";
constexpr const wchar_t* kDebuggerSetFailed =
    L"Error setting HKLM\\SOFTWARE\\%sMicrosoft\\Windows NT\\CurrentVersion\\AeDebug\\Debugger\n";
constexpr const wchar_t* kKeyLine = L"  HKLM\\SOFTWARE\\%sMicrosoft\\Windows NT\\CurrentVersion\\AeDebug\n";

// Owner of an open registry key.
class RegKey {
public:
    RegKey() = default;
    ~RegKey() { reset(); }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    HKEY get() const { return key_; }
    HKEY* out() {
        reset();
        return &key_;
    }
    void reset() {
        if (key_ != nullptr) RegCloseKey(key_);
        key_ = nullptr;
    }

private:
    HKEY key_ = nullptr;
};

const wchar_t* ViewName(bool wow6432) { return wow6432 ? L"Wow6432Node\\" : L""; }

REGSAM ViewFlag(bool wow6432) { return wow6432 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }

// A REG_SZ value at its full length; empty when it is missing, of another
// type or unreadable. Stored data without a terminator is handled.
std::wstring ReadStringValue(HKEY key, const wchar_t* name) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD type = 0;
        DWORD bytes = 0;
        if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_SZ) {
            return std::wstring();
        }
        std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 2, L'\0');
        DWORD size = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
        LSTATUS status =
            RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
        if (status == ERROR_MORE_DATA) continue;  // grew in between
        if (status != ERROR_SUCCESS || type != REG_SZ) return std::wstring();
        buffer[size / sizeof(wchar_t)] = L'\0';
        return std::wstring(buffer.data());
    }
    return std::wstring();
}

LSTATUS WriteStringValue(HKEY key, const wchar_t* name, const std::wstring& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// Puts a saved value back, or deletes the value when nothing was saved.
LSTATUS RestoreValue(HKEY key, const wchar_t* name, const std::wstring& saved) {
    if (saved.empty()) {
        RegDeleteValueW(key, name);
        return ERROR_SUCCESS;
    }
    return WriteStringValue(key, name, saved);
}

// True when the Debugger command starts this program, as an install of ours writes it.
bool IsOwnDebuggerCommand(const std::wstring& debugger, const wchar_t* programPath) {
    return debugger.find(programPath) != std::wstring::npos ||
           debugger.find(QuoteCommandPath(programPath)) != std::wstring::npos;
}

DWORD OsMajorVersion() {
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExW(&version)) return 6;
#pragma GCC diagnostic pop
    return version.dwMajorVersion;
}

DWORD InstallView(HKEY aeDebug, bool wow6432, const MonitorConfiguration& config) {
    const wchar_t* view = ViewName(wow6432);

    wchar_t programPath[kProgramPathChars] = {};
    DWORD length = GetModuleFileNameW(nullptr, programPath, kProgramPathChars);
    if (length == 0) return GetLastError();
    if (length >= kProgramPathChars) return ERROR_INSUFFICIENT_BUFFER;

    std::wstring oldAuto = ReadStringValue(aeDebug, kAutoValue);
    std::wstring oldDebugger = ReadStringValue(aeDebug, kDebuggerValue);

    // Built before anything is written, so a command that does not fit
    // leaves the registry as it was.
    const std::wstring newAuto = L"1";
    const std::wstring newDebugger = BuildDebuggerCommand(config, programPath, OsMajorVersion());
    if (newDebugger.size() >= kDebuggerCommandChars) {
        PlainPrint(L"The Debugger command is %u characters long; it must be shorter than %u characters.\n"
                   L"Use shorter paths for the dump folder and the callback library.\n",
                   static_cast<unsigned>(newDebugger.size()), static_cast<unsigned>(kDebuggerCommandChars));
        return ERROR_INSUFFICIENT_BUFFER;
    }

    // An earlier install of ours already saved the values from before it.
    const bool installedBefore = IsOwnDebuggerCommand(oldDebugger, programPath);
    if (!installedBefore) {
        const REGSAM backupMask = KEY_SET_VALUE | ViewFlag(wow6432);
        RegKey backup;
        if (RegOpenKeyExW(aeDebug, kBackupKey, 0, backupMask, backup.out()) == ERROR_SUCCESS) {
            backup.reset();
            LSTATUS status = RegDeleteKeyW(aeDebug, kBackupKey);
            if (status != ERROR_SUCCESS) {
                PlainPrint(kBackupDeleteFailed, view);
                return status;
            }
        }
        if (RegCreateKeyExW(aeDebug, kBackupKey, 0, nullptr, 0, backupMask, nullptr, backup.out(), nullptr) ==
            ERROR_SUCCESS) {
            if (!oldAuto.empty()) {
                LSTATUS status = WriteStringValue(backup.get(), kAutoValue, oldAuto);
                if (status != ERROR_SUCCESS) {
                    PlainPrint(L"Error deleting HKLM\\SOFTWARE\\%sMicrosoft\\Windows NT\\CurrentVersion\\AeDebug\\Auto\n",
                               view);
                    return status;
                }
            }
            if (!oldDebugger.empty()) {
                LSTATUS status = WriteStringValue(backup.get(), kDebuggerValue, oldDebugger);
                if (status != ERROR_SUCCESS) {
                    PlainPrint(
                        L"Error deleting HKLM\\SOFTWARE\\%sMicrosoft\\Windows NT\\CurrentVersion\\AeDebug\\Debugger\n",
                        view);
                    return status;
                }
            }
        }
    }

    LSTATUS status = WriteStringValue(aeDebug, kAutoValue, newAuto);
    if (status != ERROR_SUCCESS) {
        PlainPrint(kAutoSetFailed, view);
        return status;
    }
    status = WriteStringValue(aeDebug, kDebuggerValue, newDebugger);
    if (status != ERROR_SUCCESS) {
        PlainPrint(kDebuggerSetFailed, view);
        return status;
    }

    PlainPrint(L"Set to:\n");
    PlainPrint(kKeyLine, view);
    PlainPrint(L"    (REG_SZ) Auto     = %s\n", newAuto.c_str());
    PlainPrint(L"    (REG_SZ) Debugger = %s\n\n", newDebugger.c_str());
    return ERROR_SUCCESS;
}

DWORD RestoreView(HKEY aeDebug, bool wow6432) {
    const wchar_t* view = ViewName(wow6432);

    std::wstring savedAuto;
    std::wstring savedDebugger;
    bool backupFound = false;
    {
        RegKey backup;
        if (RegOpenKeyExW(aeDebug, kBackupKey, 0, wow6432 ? kWow6432View : kNativeView, backup.out()) ==
            ERROR_SUCCESS) {
            backupFound = true;
            savedAuto = ReadStringValue(backup.get(), kAutoValue);
            savedDebugger = ReadStringValue(backup.get(), kDebuggerValue);
        } else {
            PlainPrint(L"Corvane's backup key is missing. Defaulting to value deletion.\n"
                       L"  HKLM\\SOFTWARE\\%sMicrosoft\\Windows NT\\CurrentVersion\\AeDebug\\Corvane\\\n\n",
                       view);
        }
    }

    if (!backupFound) {
        // Without a backup, only values of our own install are deleted: the
        // values of another debugger (one this program never replaced) are
        // not ours to remove.
        wchar_t programPath[kProgramPathChars] = {};
        const DWORD length = GetModuleFileNameW(nullptr, programPath, kProgramPathChars);
        const std::wstring currentAuto = ReadStringValue(aeDebug, kAutoValue);
        const std::wstring currentDebugger = ReadStringValue(aeDebug, kDebuggerValue);
        const bool own = length > 0 && length < kProgramPathChars && IsOwnDebuggerCommand(currentDebugger, programPath);
        if (!currentDebugger.empty() && !own) {
            PlainPrint(L"The Debugger value is not Corvane's; both values are left as they are:\n");
            PlainPrint(kKeyLine, view);
            PlainPrint(L"    (REG_SZ) Auto     = %s\n", currentAuto.empty() ? L"<none>" : currentAuto.c_str());
            PlainPrint(L"    (REG_SZ) Debugger = %s\n\n", currentDebugger.c_str());
            return ERROR_SUCCESS;
        }
    }

    LSTATUS status = RestoreValue(aeDebug, kAutoValue, savedAuto);
    if (status != ERROR_SUCCESS) {
        PlainPrint(kAutoSetFailed, view);
        return status;
    }
    status = RestoreValue(aeDebug, kDebuggerValue, savedDebugger);
    if (status != ERROR_SUCCESS) {
        PlainPrint(kDebuggerSetFailed, view);
        return status;
    }

    DWORD result = ERROR_SUCCESS;
    if (backupFound) {
        status = RegDeleteKeyW(aeDebug, kBackupKey);
        if (status != ERROR_SUCCESS) {
            PlainPrint(kBackupDeleteFailed, view);
            result = status;
        }
    }

    PlainPrint(L"Reset to:\n");
    PlainPrint(kKeyLine, view);
    PlainPrint(L"    (REG_SZ) Auto     = %s\n", savedAuto.empty() ? L"<deleted>" : savedAuto.c_str());
    PlainPrint(L"    (REG_SZ) Debugger = %s\n\n", savedDebugger.empty() ? L"<deleted>" : savedDebugger.c_str());
    return result;
}

// The native view, then, for a 32-bit build under WOW64, the 32-bit view.
template <typename ViewAction>
DWORD ForEachView(HKEY root, bool create, ViewAction action) {
    const bool views[] = {false, true};
    for (bool wow6432 : views) {
        if (wow6432 && !IsWow64Self()) break;
        RegKey aeDebug;
        const REGSAM mask = wow6432 ? kWow6432View : kNativeView;
        LSTATUS status = create ? RegCreateKeyExW(root, kAeDebugKey, 0, nullptr, 0, mask, nullptr, aeDebug.out(),
                                                  nullptr)
                                : RegOpenKeyExW(root, kAeDebugKey, 0, mask, aeDebug.out());
        if (status != ERROR_SUCCESS) {
            PlainPrint(kOpenFailed, ViewName(wow6432));
            return status;
        }
        DWORD result = action(aeDebug.get(), wow6432);
        if (result != ERROR_SUCCESS) return result;
    }
    return ERROR_SUCCESS;
}

}  // namespace

DWORD InstallAeDebugAt(HKEY root, MonitorConfiguration& config) {
    return ForEachView(root, true, [&config](HKEY aeDebug, bool wow6432) { return InstallView(aeDebug, wow6432, config); });
}

DWORD UninstallAeDebugAt(HKEY root) {
    return ForEachView(root, false, [](HKEY aeDebug, bool wow6432) { return RestoreView(aeDebug, wow6432); });
}

DWORD InstallAeDebug(MonitorConfiguration& config) { return InstallAeDebugAt(HKEY_LOCAL_MACHINE, config); }

DWORD UninstallAeDebug() { return UninstallAeDebugAt(HKEY_LOCAL_MACHINE); }
