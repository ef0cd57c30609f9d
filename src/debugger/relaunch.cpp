#include "debugger/relaunch.h"

#include <vector>

#include "diag/banner.h"
#include "diag/error_text.h"
#include "diag/output.h"
#include "platform/handles.h"
#include "run/configuration.h"
#include "run/quit_state.h"

const wchar_t* const kImage64ResourceName = L"RCCORVANE64";

namespace {

constexpr DWORD kModulePathChars = 260;
// Names tried for this instance's own image before it gives up on a folder.
constexpr unsigned kOwnImageAttempts = 100;

// What became of the hand-over: set once the 64-bit instance has ended.
bool g_Image64Ended = false;
int g_Image64ExitCode = 0;

bool FileExists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring TempFolder() {
    wchar_t folder[MAX_PATH] = {};
    DWORD length = ExpandEnvironmentStringsW(L"%TEMP%", folder, MAX_PATH);
    // An unset variable stays as it was written.
    if (length == 0 || length > MAX_PATH || wcscmp(folder, L"%TEMP%") == 0) return L"";
    return folder;
}

bool ImageResource(const wchar_t* name, const void*& bytes, DWORD& size) {
    HRSRC resource = FindResourceW(nullptr, name, L"BINRES");
    if (resource == nullptr) return false;
    HGLOBAL loaded = LoadResource(nullptr, resource);
    size = SizeofResource(nullptr, resource);
    bytes = loaded ? LockResource(loaded) : nullptr;
    return bytes != nullptr && size != 0;
}

// The image this instance starts: its path, and for an image it wrote
// itself the handle that deletes it when it closes (also when this process
// is ended from outside).
struct Image64 {
    std::wstring Path;
    bool Own = false;  // written by this instance: deleted after use
    UniqueFileHandle Owner;
};

// Writes the resource into a file of a name no other instance uses, beside
// `shared` (the relaunch path in that folder). False, with the error, when
// no such file could be written.
bool WriteOwnImage(const std::wstring& shared, Image64& image, DWORD& error) {
    error = ERROR_FILE_EXISTS;
    for (unsigned attempt = 0; attempt < kOwnImageAttempts && error == ERROR_FILE_EXISTS; ++attempt) {
        const std::wstring path = InstanceImagePath(shared, GetCurrentProcessId(), attempt);
        if (path.empty()) {
            error = ERROR_FILENAME_EXCED_RANGE;
            return false;
        }
        // A name taken by another instance is left to it: the next one.
        if (!ExtractImageResource(kImage64ResourceName, path.c_str(), error)) continue;
        // Held while the image runs; the platform's start of an image
        // shares reading and deletion, and so does this handle.
        image.Owner.reset(CreateFileW(path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        image.Path = path;
        image.Own = true;
        return true;
    }
    return false;
}

void ReportWriteError(const std::wstring& folderPath, DWORD error) {
    const size_t nameStart = folderPath.find_last_of(L'\\');
    const std::wstring folder = nameStart == std::wstring::npos ? L"." : folderPath.substr(0, nameStart);
    pmwprintf(false, false, L"Unable to write the 64-bit version into %s:\n", folder.c_str());
    PrintErrorText(error);
}

// Finds an image to start: the resource written under a name of this
// instance's own beside this image, else into %TEMP%; without the resource,
// an image someone left under the shared name beside this image or in
// %TEMP% (started where it is and left there). Every failure is reported.
bool ProvideImage(MonitorConfiguration& config, const std::wstring& self, Image64& image) {
    const std::wstring beside = RelaunchImagePath(self);
    const std::wstring tempFolder = TempFolder();
    const std::wstring temp = beside.empty() || tempFolder.empty() ? L"" : FolderImagePath(tempFolder, beside);

    const void* bytes = nullptr;
    DWORD size = 0;
    const bool carried = ImageResource(kImage64ResourceName, bytes, size);
    if (!carried) {
        for (const std::wstring& path : {beside, temp}) {
            if (!path.empty() && FileExists(path)) {
                image.Path = path;
                return true;
            }
        }
        PrintBanner(config.BannerPrintedEvent);
        pmwprintf(false, false, L"This image does not carry the 64-bit version, and there is none beside it or in "
                                L"%%TEMP%%.\n");
        return false;
    }

    DWORD besideError = ERROR_FILENAME_EXCED_RANGE;
    if (!beside.empty() && WriteOwnImage(beside, image, besideError)) return true;
    DWORD tempError = ERROR_ENVVAR_NOT_FOUND;
    if (!temp.empty() && WriteOwnImage(temp, image, tempError)) return true;

    PrintBanner(config.BannerPrintedEvent);
    if (beside.empty()) {
        pmwprintf(false, false, L"Unable to write the 64-bit version beside this image:\n");
        PrintErrorText(besideError);
    } else {
        ReportWriteError(beside, besideError);
    }
    if (tempFolder.empty()) {
        pmwprintf(false, false, L"Unable to write the 64-bit version into %%TEMP%%: the variable is not set.\n");
    } else if (temp.empty()) {
        pmwprintf(false, false, L"Unable to write the 64-bit version into %s:\n", tempFolder.c_str());
        PrintErrorText(ERROR_FILENAME_EXCED_RANGE);
    } else {
        ReportWriteError(temp, tempError);
    }
    return false;
}

// A job that ends the 64-bit instance when this instance's last handle to
// it closes, that is when this instance ends on any road. What the 64-bit
// instance starts itself (a launched target) stays outside it.
UniqueHandle CreateChildJob() {
    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) job.reset();
    return job;
}

}  // namespace

std::wstring InstanceImagePath(const std::wstring& relaunchPath, DWORD instanceId, unsigned attempt) {
    const size_t nameStart = relaunchPath.find_last_of(L'\\');
    const size_t dot = relaunchPath.find_last_of(L'.');
    const bool hasExtension = dot != std::wstring::npos && (nameStart == std::wstring::npos || dot > nameStart);
    const size_t cut = hasExtension ? dot : relaunchPath.size();
    std::wstring suffix = L"-" + std::to_wstring(instanceId);
    if (attempt > 0) suffix += L"-" + std::to_wstring(attempt);
    std::wstring path = relaunchPath.substr(0, cut) + suffix + relaunchPath.substr(cut);
    return path.size() > kRelaunchPathMaxChars ? L"" : path;
}

bool Image64ExitCode(int& exitCode) {
    if (!g_Image64Ended) return false;
    exitCode = g_Image64ExitCode;
    return true;
}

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

bool ExtractImageResource(const wchar_t* name, const wchar_t* path, DWORD& error) {
    const void* bytes = nullptr;
    DWORD size = 0;
    if (!ImageResource(name, bytes, size)) {
        error = ERROR_RESOURCE_NAME_NOT_FOUND;
        return false;
    }
    UniqueFileHandle file(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        error = GetLastError();
        return false;
    }
    DWORD written = 0;
    const bool whole = WriteFile(file.get(), bytes, size, &written, nullptr) && written == size;
    error = whole ? ERROR_SUCCESS : GetLastError();
    file.reset();
    if (whole) return true;
    // A cut-off image must not be started later as if it were whole.
    DeleteFileW(path);
    if (error == ERROR_SUCCESS) error = ERROR_WRITE_FAULT;
    return false;
}

int Relaunch64(MonitorConfiguration& config) {
    wchar_t self[kModulePathChars] = {};
    const DWORD length = GetModuleFileNameW(nullptr, self, kModulePathChars);
    if (length == 0 || length >= kModulePathChars) {
        const DWORD error = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
        PrintBanner(config.BannerPrintedEvent);
        PrintErrorText(error, L"Error launching 64-bit version:\n");
        return -1;
    }

    Image64 image;
    if (!ProvideImage(config, self, image)) return -1;
    // Only an image this instance wrote is its own to delete.
    auto removeImage = [&] {
        image.Owner.reset();
        if (image.Own) DeleteFileW(image.Path.c_str());
    };

    // From here a console event waits for the 64-bit instance, which
    // receives it as well, instead of ending this one after its limit.
    config.ActiveInstance = false;
    UniqueHandle job = CreateChildJob();
    // CreateProcessW may write into the command line it is given.
    const wchar_t* commandLineOfThis = GetCommandLineW();
    std::vector<wchar_t> commandLine(commandLineOfThis, commandLineOfThis + wcslen(commandLineOfThis) + 1);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION created = {};
    if (!CreateProcessW(image.Path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &created)) {
        const DWORD error = GetLastError();
        config.ActiveInstance = true;
        PrintBanner(config.BannerPrintedEvent);
        PrintErrorText(error, L"Error launching 64-bit version:\n");
        removeImage();
        return -1;
    }
    UniqueHandle process(created.hProcess);
    UniqueHandle thread(created.hThread);
    // Without the job (none to be had, or this instance's own job allows no
    // other) the 64-bit instance still runs; it only outlives a killed parent.
    if (job && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
    if (QuitRequested()) {
        // Stopped before the 64-bit instance began: it has done nothing yet.
        TerminateProcess(process.get(), 0xFFFFFFFF);
        WaitForSingleObject(process.get(), INFINITE);
        removeImage();
        return -1;
    }
    ResumeThread(thread.get());
    thread.reset();

    WaitForSingleObject(process.get(), INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.get(), &exitCode);
    process.reset();
    removeImage();
    g_Image64ExitCode = static_cast<int>(exitCode);
    g_Image64Ended = true;
    return g_Image64ExitCode;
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
