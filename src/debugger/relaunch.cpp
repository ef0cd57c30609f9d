#include "debugger/relaunch.h"

#include <cstdio>
#include <vector>

#include "diag/banner.h"
#include "diag/error_text.h"
#include "platform/handles.h"
#include "run/configuration.h"
#include "run/quit_state.h"

const wchar_t* const kImage64ResourceName = L"RCCORVANE64";

namespace {

constexpr DWORD kModulePathChars = 260;

bool FileExists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring TempFolder() {
    wchar_t folder[MAX_PATH] = {};
    DWORD length = ExpandEnvironmentStringsW(L"%TEMP%", folder, MAX_PATH);
    if (length == 0 || length > MAX_PATH) return L"";
    return folder;
}

// Finds an image to start: the resource written beside this image, an
// image already there, or the resource written into %TEMP%. Empty when
// there is none.
std::wstring ProvideImage(const std::wstring& self) {
    std::wstring beside = RelaunchImagePath(self);
    if (beside.empty()) return L"";
    if (ExtractImageResource(kImage64ResourceName, beside.c_str())) return beside;
    if (FileExists(beside)) return beside;

    std::wstring temp = FolderImagePath(TempFolder(), beside);
    if (temp.empty()) return L"";
    if (ExtractImageResource(kImage64ResourceName, temp.c_str()) || FileExists(temp)) return temp;
    return L"";
}

}  // namespace

std::wstring RelaunchImagePath(const std::wstring& imagePath) {
    const size_t nameStart = imagePath.find_last_of(L'\\');
    const size_t dot = imagePath.find_last_of(L'.');
    // Only a dot of the file name starts its extension.
    const bool hasExtension = dot != std::wstring::npos && (nameStart == std::wstring::npos || dot > nameStart);
    std::wstring path = imagePath.substr(0, hasExtension ? dot : imagePath.size()) + L"64.exe";
    return path.size() > kRelaunchPathMaxChars ? L"" : path;
}

std::wstring FolderImagePath(const std::wstring& folder, const std::wstring& imagePath) {
    const size_t nameStart = imagePath.find_last_of(L'\\');
    std::wstring name = nameStart == std::wstring::npos ? L"\\" + imagePath : imagePath.substr(nameStart);
    // A folder given with its trailing backslash keeps a single one.
    if (!folder.empty() && folder.back() == L'\\') name.erase(0, 1);
    std::wstring path = folder + name;
    return path.size() > kRelaunchPathMaxChars ? L"" : path;
}

bool ExtractImageResource(const wchar_t* name, const wchar_t* path) {
    HRSRC resource = FindResourceW(nullptr, name, L"BINRES");
    if (resource == nullptr) return false;
    HGLOBAL loaded = LoadResource(nullptr, resource);
    const DWORD size = SizeofResource(nullptr, resource);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (bytes == nullptr || size == 0) return false;

    FILE* file = _wfopen(path, L"wb");
    if (file == nullptr) return false;
    bool whole = fwrite(bytes, 1, size, file) == size;
    whole = fclose(file) == 0 && whole;
    // A cut-off image must not be started later as if it were whole.
    if (!whole) DeleteFileW(path);
    return whole;
}

int Relaunch64(MonitorConfiguration& config) {
    wchar_t self[kModulePathChars] = {};
    const DWORD length = GetModuleFileNameW(nullptr, self, kModulePathChars);
    if (length == 0 || length >= kModulePathChars) return -1;

    const std::wstring image = ProvideImage(self);
    if (image.empty()) return -1;

    // CreateProcessW may write into the command line it is given.
    const wchar_t* own = GetCommandLineW();
    std::vector<wchar_t> commandLine(own, own + wcslen(own) + 1);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION created = {};
    if (!CreateProcessW(image.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &created)) {
        const DWORD error = GetLastError();
        PrintBanner(config.BannerPrintedEvent);
        PrintErrorText(error, L"Error launching 64-bit version:\n");
        DeleteFileW(image.c_str());
        return -1;
    }
    UniqueHandle process(created.hProcess);
    UniqueHandle thread(created.hThread);

    // The 64-bit instance works on the target now; this one only waits.
    config.ActiveInstance = false;
    WaitForSingleObject(process.get(), INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.get(), &exitCode);
    process.reset();
    thread.reset();
    DeleteFileW(image.c_str());
    return static_cast<int>(exitCode);
}

bool HandOverLaunch(MonitorConfiguration& config, DWORD createError, bool (*isWow64Self)(),
                    int (*relaunch)(MonitorConfiguration&)) {
    if (createError != ERROR_NOT_SUPPORTED || !isWow64Self()) return false;
    if (config.JitInfoAddress != kJitAddressUnset && config.JitEvent != 0) {
        SetEvent(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(config.JitEvent)));
    }
    relaunch(config);
    RequestQuit(-998);
    return true;
}
