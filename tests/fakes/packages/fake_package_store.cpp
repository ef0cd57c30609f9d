#include "fake_package_store.h"

#include <cwchar>

namespace fake_packages {

namespace {

constexpr const wchar_t* kRoot = L"Software\\Corvane Tests\\Packages";

// Gives an empty string for a value that is missing, not REG_SZ or too long for the buffer, so
// callers can't tell these from a stored empty text.
std::wstring ReadString(HKEY key, const wchar_t* name) {
    wchar_t buffer[4096] = {};
    // Holds back one character of the zeroed buffer, because registry strings may be stored
    // without a terminator.
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return std::wstring();
    }
    return buffer;
}

DWORD ReadDword(HKEY key, const wchar_t* name, DWORD fallback) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD) {
        return fallback;
    }
    return value;
}

// Opens an existing package key, or gives null. The caller closes the key, and fullName must not
// be null.
HKEY OpenPackage(const wchar_t* fullName, REGSAM access) {
    std::wstring path = std::wstring(kRoot) + L"\\" + fullName;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, access, &key) != ERROR_SUCCESS) return nullptr;
    return key;
}

// Missing values become empty strings or process id 0, so a partly filled package still reads. The
// activation manager takes an empty Debugger to mean that none is registered.
Package ReadPackage(HKEY key, const wchar_t* fullName) {
    Package package;
    package.FullName = fullName;
    package.Family = ReadString(key, L"Family");
    package.Application = ReadString(key, L"Application");
    package.Image = ReadString(key, L"Image");
    package.ApplicationOutput = ReadString(key, L"ApplicationOutput");
    package.DebuggerOutput = ReadString(key, L"DebuggerOutput");
    package.Debugger = ReadString(key, L"Debugger");
    package.ProcessId = ReadDword(key, L"ProcessId", 0);
    return package;
}

}  // namespace

std::vector<Package> AllPackages() {
    std::vector<Package> packages;
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRoot, 0, KEY_READ, &root) != ERROR_SUCCESS) return packages;
    for (DWORD index = 0;; ++index) {
        wchar_t name[512] = {};
        // RegEnumKeyExW overwrites this with the length of the name found, so it has to be set
        // again on each pass. Key names have at most 255 characters, so 512 is enough.
        DWORD chars = 512;
        // Running past the last subkey ends the loop, as does any other error; the packages read
        // so far are returned.
        if (RegEnumKeyExW(root, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, name, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            packages.push_back(ReadPackage(key, name));
            RegCloseKey(key);
        }
    }
    RegCloseKey(root);
    return packages;
}

bool FindPackage(const wchar_t* fullName, Package& package) {
    // Lets callers pass a client's argument unchecked; an empty name would not name a subkey of
    // the root.
    if (fullName == nullptr || fullName[0] == L'\0') return false;
    HKEY key = OpenPackage(fullName, KEY_READ);
    if (key == nullptr) return false;
    package = ReadPackage(key, fullName);
    RegCloseKey(key);
    return true;
}

bool SetString(const wchar_t* fullName, const wchar_t* value, const std::wstring& text) {
    HKEY key = OpenPackage(fullName, KEY_SET_VALUE);
    if (key == nullptr) return false;
    LONG status = RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// Also false when the value wasn't there.
bool DeleteValue(const wchar_t* fullName, const wchar_t* value) {
    HKEY key = OpenPackage(fullName, KEY_SET_VALUE);
    if (key == nullptr) return false;
    LONG status = RegDeleteValueW(key, value);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

bool SetProcessId(const wchar_t* fullName, DWORD processId) {
    HKEY key = OpenPackage(fullName, KEY_SET_VALUE);
    if (key == nullptr) return false;
    LONG status = RegSetValueExW(key, L"ProcessId", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&processId),
                                 sizeof(processId));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// Plays back the comma-separated States list, one entry per call, with the position kept in
// StateIndex so that it carries over between processes. With "0,2,1" the calls give 0, 2, 1 and
// then 1 again each time. Without a list the state is 1, and for an unknown package 0.
int NextExecutionState(const wchar_t* fullName) {
    HKEY key = OpenPackage(fullName, KEY_READ | KEY_SET_VALUE);
    if (key == nullptr) return 0;
    std::wstring states = ReadString(key, L"States");
    DWORD index = ReadDword(key, L"StateIndex", 0);
    int state = 1;
    if (!states.empty()) {
        std::vector<int> list;
        for (const wchar_t* p = states.c_str(); *p;) {
            wchar_t* end = nullptr;
            list.push_back(static_cast<int>(wcstol(p, &end, 10)));
            // No digits were found, so p would not move and the loop would never end. The entry
            // already added for that text is 0.
            if (end == p) break;
            p = (*end == L',') ? end + 1 : end;
        }
        if (!list.empty()) state = list[index < list.size() ? index : list.size() - 1];
    }
    // Keeps counting past the end of the list; the lookup above holds it to the last entry.
    DWORD next = index + 1;
    RegSetValueExW(key, L"StateIndex", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&next), sizeof(next));
    RegCloseKey(key);
    return state;
}

// Appends one line in UTF-8 to the file named by the root's Log value. Without the root or that
// value, logging is off and the call does nothing.
void Log(const std::wstring& line) {
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRoot, 0, KEY_READ, &root) != ERROR_SUCCESS) return;
    std::wstring path = ReadString(root, L"Log");
    RegCloseKey(root);
    if (path.empty()) return;
    std::wstring text = line + L"\n";
    // The first conversion just measures. Passing the length explicitly keeps a terminator out of
    // the file.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string bytes(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), n, nullptr,
                            nullptr);
    }
    // Several processes log: append under a share that lets them all in.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // With append access alone, each write goes to the current end of the file, so lines from
        // different processes don't overwrite each other.
        HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
            CloseHandle(file);
            return;
        }
        // The open can fail while another program holds the file without sharing writes. After 50
        // tries, about a second of waiting, the line is dropped and the caller isn't told.
        Sleep(20);
    }
}

}  // namespace fake_packages
