#include "aedebug/aedebug.h"

#include <cstring>
#include <string>
#include <vector>

#include "aedebug/debugger_command.h"
#include "diag/banner.h"
#include "diag/output.h"
#include "dump/upload_url.h"
#include "platform/registry_key.h"
#include "platform/wow64.h"
#include "run/configuration.h"
#include "run/quit_state.h"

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

const wchar_t* ViewName(bool wow6432) { return wow6432 ? L"Wow6432Node\\" : L""; }

REGSAM ViewFlag(bool wow6432) { return wow6432 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }

// A registry value as it is stored: its type and its bytes, so that another
// debugger's values (an expandable Debugger, a numeric Auto) are saved and
// put back exactly as they were.
struct StoredValue {
    bool Present = false;
    DWORD Type = REG_NONE;
    std::vector<BYTE> Data;
};

StoredValue ReadValue(HKEY key, const wchar_t* name) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        StoredValue value;
        DWORD bytes = 0;
        if (RegQueryValueExW(key, name, nullptr, &value.Type, nullptr, &bytes) != ERROR_SUCCESS) return StoredValue();
        value.Data.resize(bytes);
        LSTATUS status = RegQueryValueExW(key, name, nullptr, &value.Type, value.Data.data(), &bytes);
        if (status == ERROR_MORE_DATA) continue;  // grew in between
        if (status != ERROR_SUCCESS) return StoredValue();
        value.Data.resize(bytes);
        value.Present = true;
        return value;
    }
    return StoredValue();
}

LSTATUS WriteValue(HKEY key, const wchar_t* name, const StoredValue& value) {
    return RegSetValueExW(key, name, 0, value.Type, value.Data.empty() ? nullptr : value.Data.data(),
                          static_cast<DWORD>(value.Data.size()));
}

StoredValue StringValue(const std::wstring& text) {
    StoredValue value;
    value.Present = true;
    value.Type = REG_SZ;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(text.c_str());
    value.Data.assign(bytes, bytes + (text.size() + 1) * sizeof(wchar_t));
    return value;
}

bool IsText(const StoredValue& value) { return value.Type == REG_SZ || value.Type == REG_EXPAND_SZ; }

// The text of a string value, up to its terminator or the end of the stored
// data (which may lack one); empty for other types.
std::wstring TextOf(const StoredValue& value) {
    if (!value.Present || !IsText(value)) return std::wstring();
    std::wstring text(value.Data.size() / sizeof(wchar_t), L'\0');
    if (!text.empty()) memcpy(text.data(), value.Data.data(), text.size() * sizeof(wchar_t));
    return std::wstring(text.c_str());
}

// A value that holds nothing: missing, or an empty string.
bool IsEmpty(const StoredValue& value) { return !value.Present || (IsText(value) && TextOf(value).empty()); }

std::wstring TypeName(DWORD type) {
    switch (type) {
        case REG_NONE: return L"REG_NONE";
        case REG_SZ: return L"REG_SZ";
        case REG_EXPAND_SZ: return L"REG_EXPAND_SZ";
        case REG_DWORD: return L"REG_DWORD";
        case REG_QWORD: return L"REG_QWORD";
        case REG_MULTI_SZ: return L"REG_MULTI_SZ";
        case REG_BINARY: return L"REG_BINARY";
        default: return FormatText(L"type %lu", static_cast<unsigned long>(type));
    }
}

// The value as a report line shows it: text as it is, numbers in decimal,
// anything else by its size.
std::wstring Shown(const StoredValue& value) {
    if (IsText(value)) return TextOf(value);
    if (value.Type == REG_DWORD && value.Data.size() == sizeof(DWORD)) {
        DWORD number = 0;
        memcpy(&number, value.Data.data(), sizeof(number));
        return FormatText(L"%lu", static_cast<unsigned long>(number));
    }
    if (value.Type == REG_QWORD && value.Data.size() == sizeof(ULONG64)) {
        ULONG64 number = 0;
        memcpy(&number, value.Data.data(), sizeof(number));
        return FormatText(L"%I64u", number);
    }
    return FormatText(L"<%u bytes>", static_cast<unsigned>(value.Data.size()));
}

// The two value lines of a report; `missing` stands for a value that is not there.
void PrintValues(const StoredValue& autoValue, const StoredValue& debugger, const wchar_t* missing) {
    const std::wstring autoText = autoValue.Present ? Shown(autoValue) : missing;
    // An -upload address in a command is shown without its key.
    const std::wstring debuggerText = debugger.Present ? WithoutUploadKeys(Shown(debugger)) : missing;
    const std::wstring autoType = autoValue.Present ? TypeName(autoValue.Type) : L"REG_SZ";
    const std::wstring debuggerType = debugger.Present ? TypeName(debugger.Type) : L"REG_SZ";
    PlainPrint(L"    (%s) Auto     = %s\n", autoType.c_str(), autoText.c_str());
    PlainPrint(L"    (%s) Debugger = %s\n\n", debuggerType.c_str(), debuggerText.c_str());
}

// The program a Debugger command starts: its first argument as the
// platform's parser reads it, with the doubled percent signs of the
// registered form made single again.
std::wstring CommandProgram(const std::wstring& command) {
    std::wstring program;
    size_t at = 0;
    while (at < command.size() && (command[at] == L' ' || command[at] == L'\t')) ++at;
    if (at < command.size() && command[at] == L'"') {
        const size_t close = command.find(L'"', at + 1);
        program = command.substr(at + 1, close == std::wstring::npos ? std::wstring::npos : close - at - 1);
    } else {
        const size_t end = command.find_first_of(L" \t", at);
        program = command.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
    }
    for (size_t percent = program.find(L"%%"); percent != std::wstring::npos; percent = program.find(L"%%", percent + 1))
        program.erase(percent, 1);
    return program;
}

// True when the Debugger value is a registration of Corvane: it starts this
// program (as an install of ours writes it), or another Corvane image (the
// other of the two images, or a copy elsewhere), known by its version
// resource.
bool IsCorvaneRegistration(const StoredValue& debugger, const wchar_t* programPath) {
    if (!IsText(debugger)) return false;
    std::wstring command = TextOf(debugger);
    if (command.empty()) return false;
    if (command.find(programPath) != std::wstring::npos ||
        command.find(QuoteCommandPath(programPath)) != std::wstring::npos)
        return true;
    std::wstring program = CommandProgram(command);
    if (debugger.Type == REG_EXPAND_SZ) {
        wchar_t expanded[kProgramPathChars] = {};
        const DWORD chars = ExpandEnvironmentStringsW(program.c_str(), expanded, kProgramPathChars);
        if (chars == 0 || chars > kProgramPathChars) return false;
        program = expanded;
    }
    if (program.empty()) return false;
    BannerText version;
    return ReadBannerText(program.c_str(), version) && version.InternalName == kProgramName;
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

// This program's full path, or an error code.
DWORD ReadProgramPath(wchar_t (&programPath)[kProgramPathChars]) {
    DWORD length = GetModuleFileNameW(nullptr, programPath, kProgramPathChars);
    if (length == 0) return GetLastError();
    if (length >= kProgramPathChars) return ERROR_INSUFFICIENT_BUFFER;
    return ERROR_SUCCESS;
}

DWORD InstallView(HKEY aeDebug, bool wow6432, const MonitorConfiguration& config) {
    const wchar_t* view = ViewName(wow6432);

    wchar_t programPath[kProgramPathChars] = {};
    DWORD pathResult = ReadProgramPath(programPath);
    if (pathResult != ERROR_SUCCESS) return pathResult;

    const StoredValue oldAuto = ReadValue(aeDebug, kAutoValue);
    const StoredValue oldDebugger = ReadValue(aeDebug, kDebuggerValue);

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

    // Over a registration of Corvane (an earlier install, by this image or
    // the other one) the backup already holds the values from before it.
    if (!IsCorvaneRegistration(oldDebugger, programPath)) {
        const REGSAM backupMask = KEY_SET_VALUE | ViewFlag(wow6432);
        UniqueRegistryKey backup;
        if (RegOpenKeyExW(aeDebug, kBackupKey, 0, backupMask, backup.put()) == ERROR_SUCCESS) {
            backup.reset();
            LSTATUS status = RegDeleteKeyW(aeDebug, kBackupKey);
            if (status != ERROR_SUCCESS) {
                PlainPrint(kBackupDeleteFailed, view);
                return status;
            }
        }
        if (RegCreateKeyExW(aeDebug, kBackupKey, 0, nullptr, 0, backupMask, nullptr, backup.put(), nullptr) ==
            ERROR_SUCCESS) {
            if (!IsEmpty(oldAuto)) {
                LSTATUS status = WriteValue(backup.get(), kAutoValue, oldAuto);
                if (status != ERROR_SUCCESS) {
                    PlainPrint(
                        L"Error writing HKLM\\SOFTWARE\\%sMicrosoft\\Windows NT\\CurrentVersion\\AeDebug\\Corvane\\Auto\n",
                        view);
                    return status;
                }
            }
            if (!IsEmpty(oldDebugger)) {
                LSTATUS status = WriteValue(backup.get(), kDebuggerValue, oldDebugger);
                if (status != ERROR_SUCCESS) {
                    PlainPrint(
                        L"Error writing HKLM\\SOFTWARE\\%sMicrosoft\\Windows NT\\CurrentVersion\\AeDebug\\Corvane\\"
                        L"Debugger\n",
                        view);
                    return status;
                }
            }
        }
    }

    LSTATUS status = WriteValue(aeDebug, kAutoValue, StringValue(newAuto));
    if (status != ERROR_SUCCESS) {
        PlainPrint(kAutoSetFailed, view);
        return status;
    }
    status = WriteValue(aeDebug, kDebuggerValue, StringValue(newDebugger));
    if (status != ERROR_SUCCESS) {
        PlainPrint(kDebuggerSetFailed, view);
        return status;
    }

    PlainPrint(L"Set to:\n");
    PlainPrint(kKeyLine, view);
    PlainPrint(L"    (REG_SZ) Auto     = %s\n", newAuto.c_str());
    PlainPrint(L"    (REG_SZ) Debugger = %s\n\n", WithoutUploadKeys(newDebugger).c_str());
    return ERROR_SUCCESS;
}

// Puts a saved value back with its type, or deletes the value when nothing
// was saved.
LSTATUS RestoreValue(HKEY key, const wchar_t* name, const StoredValue& saved) {
    if (IsEmpty(saved)) {
        RegDeleteValueW(key, name);
        return ERROR_SUCCESS;
    }
    return WriteValue(key, name, saved);
}

// `searched`: a view this image does not install into (the 32-bit view, for
// the 64-bit image), visited only to remove a registration of Corvane found
// there; without one it is left without a word.
DWORD RestoreView(HKEY aeDebug, bool wow6432, bool searched) {
    const wchar_t* view = ViewName(wow6432);

    StoredValue savedAuto;
    StoredValue savedDebugger;
    bool backupFound = false;
    {
        UniqueRegistryKey backup;
        if (RegOpenKeyExW(aeDebug, kBackupKey, 0, wow6432 ? kWow6432View : kNativeView, backup.put()) ==
            ERROR_SUCCESS) {
            backupFound = true;
            savedAuto = ReadValue(backup.get(), kAutoValue);
            savedDebugger = ReadValue(backup.get(), kDebuggerValue);
        }
    }

    if (!backupFound) {
        // Without a backup, only values of a Corvane install are deleted: the
        // values of another debugger (one Corvane never replaced) are not
        // ours to remove.
        wchar_t programPath[kProgramPathChars] = {};
        const bool pathRead = ReadProgramPath(programPath) == ERROR_SUCCESS;
        const StoredValue currentAuto = ReadValue(aeDebug, kAutoValue);
        const StoredValue currentDebugger = ReadValue(aeDebug, kDebuggerValue);
        const bool own = pathRead && IsCorvaneRegistration(currentDebugger, programPath);
        if (searched && !own) return ERROR_SUCCESS;
        // Another debugger's value stays: the deletion is announced only
        // where it happens.
        const bool foreign = !IsEmpty(currentDebugger) && !own;
        PlainPrint(foreign ? L"Corvane's backup key is missing.\n"
                             L"  HKLM\\SOFTWARE\\%sMicrosoft\\Windows NT\\CurrentVersion\\AeDebug\\Corvane\\\n\n"
                           : L"Corvane's backup key is missing. Defaulting to value deletion.\n"
                             L"  HKLM\\SOFTWARE\\%sMicrosoft\\Windows NT\\CurrentVersion\\AeDebug\\Corvane\\\n\n",
                   view);
        if (foreign) {
            PlainPrint(L"The Debugger value is not Corvane's; both values are left as they are:\n");
            PlainPrint(kKeyLine, view);
            PrintValues(currentAuto, currentDebugger, L"<none>");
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
    PrintValues(IsEmpty(savedAuto) ? StoredValue() : savedAuto, IsEmpty(savedDebugger) ? StoredValue() : savedDebugger,
                L"<deleted>");
    return result;
}

// How a view is visited: as one of the image's own views (installed into
// and restored), or only searched for a registration of Corvane.
enum class ViewRole { None, Own, Searched };

// The native view is every image's own. The 32-bit view is the own view of
// a 32-bit image under WOW64 too; a 64-bit image searches it when it
// uninstalls, as the 32-bit image may have registered Corvane there.
ViewRole RoleOf(bool wow6432, bool install) {
    if (!wow6432) return ViewRole::Own;
    if (IsWow64Self()) return ViewRole::Own;
    if (!install && sizeof(void*) == 8) return ViewRole::Searched;
    return ViewRole::None;
}

// The native view, then the 32-bit view as RoleOf says.
template <typename ViewAction>
DWORD ForEachView(HKEY root, bool install, ViewAction action) {
    const bool views[] = {false, true};
    for (bool wow6432 : views) {
        const ViewRole role = RoleOf(wow6432, install);
        if (role == ViewRole::None) continue;
        UniqueRegistryKey aeDebug;
        const REGSAM mask = wow6432 ? kWow6432View : kNativeView;
        LSTATUS status = install ? RegCreateKeyExW(root, kAeDebugKey, 0, nullptr, 0, mask, nullptr, aeDebug.put(),
                                                   nullptr)
                                 : RegOpenKeyExW(root, kAeDebugKey, 0, mask, aeDebug.put());
        // A searched view without the key holds nothing of ours.
        if (role == ViewRole::Searched && status == ERROR_FILE_NOT_FOUND) continue;
        if (status != ERROR_SUCCESS) {
            PlainPrint(kOpenFailed, ViewName(wow6432));
            return status;
        }
        DWORD result = action(aeDebug.get(), wow6432, role == ViewRole::Searched);
        if (result != ERROR_SUCCESS) return result;
    }
    return ERROR_SUCCESS;
}

}  // namespace

DWORD InstallAeDebugAt(HKEY root, MonitorConfiguration& config) {
    DWORD result = ForEachView(root, true, [&config](HKEY aeDebug, bool wow6432, bool) {
        return InstallView(aeDebug, wow6432, config);
    });
    if (result == ERROR_SUCCESS && RoleOf(true, true) == ViewRole::None && sizeof(void*) == 8) {
        // The 64-bit image registers in the native view only: say that the
        // 32-bit view, which 32-bit processes that crash go by, is not its.
        UniqueRegistryKey aeDebug;
        StoredValue autoValue;
        StoredValue debugger;
        if (RegOpenKeyExW(root, kAeDebugKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, aeDebug.put()) == ERROR_SUCCESS) {
            autoValue = ReadValue(aeDebug.get(), kAutoValue);
            debugger = ReadValue(aeDebug.get(), kDebuggerValue);
        }
        PlainPrint(L"Not changed (the debugger of 32-bit processes):\n");
        PlainPrint(kKeyLine, ViewName(true));
        PrintValues(autoValue, debugger, L"<none>");
    }
    return result;
}

DWORD UninstallAeDebugAt(HKEY root) {
    return ForEachView(root, false,
                       [](HKEY aeDebug, bool wow6432, bool searched) { return RestoreView(aeDebug, wow6432, searched); });
}

DWORD InstallAeDebug(MonitorConfiguration& config) { return InstallAeDebugAt(HKEY_LOCAL_MACHINE, config); }

DWORD UninstallAeDebug() { return UninstallAeDebugAt(HKEY_LOCAL_MACHINE); }
