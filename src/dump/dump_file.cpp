// Dump file naming: the mask with its tokens, the per-kind suffixes, the
// collision counter, and the files of one dump kind of a request.
#include "dump/dump_file.h"

#include <cwchar>
#include <algorithm>
#include <cwctype>
#include <vector>

#include "diag/error_text.h"
#include "diag/output.h"
#include "platform/critical_section.h"
#include "run/configuration.h"
#include "run/target_state.h"

namespace {

constexpr size_t kNameChars = 260;
constexpr int kMaxAttempts = 100;

// Copies text into a buffer of capacity characters, cutting what does not
// fit; the buffer always ends with a terminator.
void CopyCut(wchar_t* buffer, size_t capacity, const std::wstring& text) {
    size_t length = text.size() < capacity - 1 ? text.size() : capacity - 1;
    wmemcpy(buffer, text.c_str(), length);
    buffer[length] = L'\0';
}

std::wstring Lower(const wchar_t* text) {
    std::wstring lower(text);
    for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
    return lower;
}

// The failure of the call that just failed, always negative (a last error
// of 0 would otherwise read as success).
HRESULT CreationFailure() {
    HRESULT result = LastErrorHresult();
    return FAILED(result) ? result : E_FAIL;
}

// Which file a handle or a name leads to: the volume and the file's index on it.
struct FileIdentity {
    DWORD Volume = 0;
    DWORD IndexHigh = 0;
    DWORD IndexLow = 0;
    bool Known = false;
};

FileIdentity IdentityOf(HANDLE file) {
    FileIdentity identity;
    BY_HANDLE_FILE_INFORMATION info = {};
    if (file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info)) {
        identity.Volume = info.dwVolumeSerialNumber;
        identity.IndexHigh = info.nFileIndexHigh;
        identity.IndexLow = info.nFileIndexLow;
        identity.Known = true;
    }
    return identity;
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
    return a.Known && b.Known && a.Volume == b.Volume && a.IndexHigh == b.IndexHigh && a.IndexLow == b.IndexLow;
}

// Deletes the file of that name only if it is still the file of `identity`:
// the name may lead to a newer file by now. The identity is compared on the
// handle that then deletes it.
void DeleteIfSameFile(const std::wstring& path, const FileIdentity& identity) {
    if (!identity.Known) return;
    const UniqueFileHandle file(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    if (SameFile(IdentityOf(file.get()), identity)) KeepDumpFile(file.get(), false);
}

// Dump files written without the deletion mark (a run with a compressed
// Full dump: the library may reopen them), from their creation until they
// are kept or closed. A run that ends in the middle of a write removes them.
struct UnmarkedFile {
    HANDLE Handle;
    std::wstring Path;
    FileIdentity Identity;
};

struct UnmarkedFiles {
    CriticalSection Lock;
    std::vector<UnmarkedFile> Files;
};

// Never destroyed: the console handler may still use it while the process ends.
UnmarkedFiles& Unmarked() {
    static UnmarkedFiles* files = new UnmarkedFiles;
    return *files;
}

void TrackUnmarkedFile(HANDLE handle, const std::wstring& path) {
    UnmarkedFiles& unmarked = Unmarked();
    const ScopedLock lock(unmarked.Lock);
    unmarked.Files.push_back(UnmarkedFile{handle, path, IdentityOf(handle)});
}

void ForgetUnmarkedFile(HANDLE handle) {
    UnmarkedFiles& unmarked = Unmarked();
    const ScopedLock lock(unmarked.Lock);
    std::erase_if(unmarked.Files, [handle](const UnmarkedFile& file) { return file.Handle == handle; });
}

// The paths of the output files this process has open, from just before
// their creation until they are closed: dumps still being written, which the
// folder's bound (-keep) leaves to their own completion.
struct OpenPaths {
    CriticalSection Lock;
    std::vector<std::wstring> Paths;
};

// Never destroyed, like the unmarked files.
OpenPaths& OpenOutputPaths() {
    static OpenPaths* paths = new OpenPaths;
    return *paths;
}

void NoteOpenPath(const std::wstring& path, bool open) {
    OpenPaths& paths = OpenOutputPaths();
    const ScopedLock lock(paths.Lock);
    if (open) {
        paths.Paths.push_back(path);
    } else {
        auto it = std::find(paths.Paths.begin(), paths.Paths.end(), path);
        if (it != paths.Paths.end()) paths.Paths.erase(it);
    }
}

// Creates one output file into `handle`; a dump, kernel or clone file (`marked`) is
// marked for deletion until it has been written, a dump file that cannot be
// (`tracked`) is remembered instead.
HRESULT CreateOutputFile(UniqueFileHandle& handle, const std::wstring& path, DWORD access, DWORD share,
                         DWORD disposition, bool marked, bool tracked) {
    NoteOpenPath(path, true);
    handle.reset(CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) {
        const HRESULT failure = CreationFailure();
        NoteOpenPath(path, false);
        return failure;
    }
    if (marked) KeepDumpFile(handle.get(), false);
    if (tracked) TrackUnmarkedFile(handle.get(), path);
    return S_OK;
}

// Closes a dump, kernel or clone file: a written one is kept; a failed one goes
// with its handle, or, where the file system refused the mark, by name once
// it is closed, and then only if the name still leads to this file.
void CloseOutputFile(UniqueFileHandle& handle, const std::wstring& path, HRESULT result) {
    if (!handle) return;
    const bool written = SUCCEEDED(result);
    const bool markApplied = KeepDumpFile(handle.get(), written);
    const FileIdentity identity = written || markApplied ? FileIdentity{} : IdentityOf(handle.get());
    ForgetUnmarkedFile(handle.get());
    handle.reset();
    if (!written && !markApplied) DeleteIfSameFile(path, identity);
    NoteOpenPath(path, false);
}

}  // namespace

DumpFile::DumpFile(MonitorConfiguration& config, DumpSize kind) : Configuration(&config), Kind(kind) {}

DumpFile::~DumpFile() {
    CloseFiles(*this);
}

bool ReplaceToken(wchar_t* buffer, size_t capacity, const wchar_t* token, const wchar_t* value) {
    if (buffer == nullptr || token == nullptr || value == nullptr || capacity == 0) return false;
    std::wstring lowerBuffer = Lower(buffer);
    std::wstring lowerToken = Lower(token);
    if (lowerToken.empty()) return false;
    size_t at = lowerBuffer.find(lowerToken);
    if (at == std::wstring::npos) return false;
    std::wstring text(buffer);
    std::wstring composed = text.substr(0, at) + value + text.substr(at + lowerToken.size());
    // A result longer than the buffer is cut at its end.
    CopyCut(buffer, capacity, composed);
    return true;
}

std::wstring ComposeDumpName(const wchar_t* mask, const wchar_t* processName, DWORD processId,
                             DWORD exceptionCode, const SYSTEMTIME& localTime) {
    wchar_t pid[16] = {};
    swprintf(pid, 16, L"%ld", static_cast<long>(processId));
    wchar_t code[16] = {};
    swprintf(code, 16, L"%08X", exceptionCode);
    wchar_t date[7] = {};
    wchar_t time[7] = {};
    GetDateFormatW(LOCALE_USER_DEFAULT, 0, &localTime, L"yyMMdd", date, 7);
    GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &localTime, L"HHmmss", time, 7);

    wchar_t name[kNameChars] = {};
    if (mask != nullptr) CopyCut(name, kNameChars, mask);
    ReplaceToken(name, kNameChars, L"PROCESSNAME", processName);
    ReplaceToken(name, kNameChars, L"PID", pid);
    ReplaceToken(name, kNameChars, L"EXCEPTIONCODE", code);
    ReplaceToken(name, kNameChars, L"YYMMDD", date);
    ReplaceToken(name, kNameChars, L"HHMMSS", time);
    return std::wstring(name);
}

std::wstring ComposeDumpBase(const wchar_t* folder, const wchar_t* mask, const wchar_t* processName,
                             DWORD processId, DWORD exceptionCode, const SYSTEMTIME& localTime) {
    std::wstring base;
    if (folder != nullptr && folder[0] != L'\0') {
        base = folder;
        if (base.back() != L'\\') base += L'\\';
    } else {
        base = L".\\";
    }
    base += ComposeDumpName(mask, processName, processId, exceptionCode, localTime);
    return base;
}

void BuildNames(DumpFile& file, const std::wstring& base, int attempt, bool multiKind) {
    std::wstring s = base;
    if (attempt > 0) s += L"-" + std::to_wstring(attempt);
    if (multiKind) {
        s += L"_";
        s += DumpSizeName(file.Kind);
    }
    file.DumpPath = s + L".dmp";
    file.KernelPath = s + L".Kernel.dmp";
    file.ClonePath = s + L".DbgCfg.dmp";
}

bool KeepDumpFile(HANDLE file, bool keep) {
    if (file == INVALID_HANDLE_VALUE || file == nullptr) return false;
    // A kept file is no longer unfinished, whatever ends the run now.
    if (keep) ForgetUnmarkedFile(file);
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = keep ? FALSE : TRUE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition)) != FALSE;
}

HRESULT OpenFiles(DumpFile& file) {
    const MonitorConfiguration& config = *file.Configuration;
    const DWORD disposition = config.Overwrite ? CREATE_ALWAYS : CREATE_NEW;
    const DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

    // A compressed Full dump is read back by the library while it writes,
    // and every dump is read back by the check after its write. DELETE lets
    // the file be marked for deletion until it has been written.
    const DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE;
    const DWORD share = config.DumpFullCompressed ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : shareAll;

    // A file marked for deletion cannot be opened again, and the library may
    // reopen a compressed dump while it writes it: in that mode the mark is
    // left to the close of a failed file.
    HRESULT result = CreateOutputFile(file.DumpHandle, file.DumpPath, access, share, disposition,
                                      !config.DumpFullCompressed, config.DumpFullCompressed);
    if (SUCCEEDED(result) && config.KernelDump)
        result = CreateOutputFile(file.KernelHandle, file.KernelPath, GENERIC_WRITE | DELETE, shareAll, disposition,
                                  true, false);
    // The clone's dump is read back by the same check, and is given up like
    // a dump file: marked until written (tracked instead where the library
    // may reopen it), so that a request dropped before its write, a naming
    // retry or a failed clone write leaves no empty file behind.
    if (SUCCEEDED(result) && config.CloneReflection)
        result = CreateOutputFile(file.CloneHandle, file.ClonePath, access, shareAll, disposition,
                                  !config.DumpFullCompressed, config.DumpFullCompressed);
    if (FAILED(result)) CloseFiles(file);
    return result;
}

std::vector<std::wstring> OpenDumpFilePaths() {
    OpenPaths& paths = OpenOutputPaths();
    const ScopedLock lock(paths.Lock);
    return paths.Paths;
}

void RemoveUnfinishedDumpFiles() {
    UnmarkedFiles& unmarked = Unmarked();
    const ScopedLock lock(unmarked.Lock);
    for (const UnmarkedFile& file : unmarked.Files) {
        // Marked through our own handle, the file goes when the process
        // ends and closes it; the library's own handles end with it too.
        if (!KeepDumpFile(file.Handle, false)) DeleteIfSameFile(file.Path, file.Identity);
    }
    unmarked.Files.clear();
}

void CloseFiles(DumpFile& file) {
    CloseOutputFile(file.DumpHandle, file.DumpPath, file.DumpResult);
    CloseOutputFile(file.KernelHandle, file.KernelPath, file.KernelResult);
    CloseOutputFile(file.CloneHandle, file.ClonePath, file.CloneResult);
}

void CreateDumpFiles(DumpFiles& files, MonitorConfiguration& config) {
    FreeDumpFiles(files);
    for (int kind = DumpSizeTriage; kind < kDumpSizeCount; ++kind) {
        bool* selected = DumpKindFlag(config, kind);
        if (selected != nullptr && *selected) files[kind] = std::make_unique<DumpFile>(config, static_cast<DumpSize>(kind));
    }
}

void CloseDumpFiles(DumpFiles& files) {
    for (const auto& file : files) {
        if (file != nullptr) CloseFiles(*file);
    }
}

void FreeDumpFiles(DumpFiles& files) {
    for (auto& file : files) file.reset();
}

HRESULT NameDumpFiles(DumpFiles& files, MonitorConfiguration& config, DWORD exceptionCode) {
    const SYSTEMTIME local = LocalTimeNow();

    const std::wstring base =
        ComposeDumpBase(config.DumpFolder, config.DumpName, g_TargetName, g_TargetPid, exceptionCode, local);

    CreateDumpFiles(files, config);
    const bool multiKind = config.DumpKindCount > 1;

    for (int attempt = 0;;) {
        for (const auto& file : files) {
            if (file != nullptr) BuildNames(*file, base, attempt, multiKind);
        }
        HRESULT result = S_OK;
        for (const auto& file : files) {
            if (file == nullptr) continue;
            result = OpenFiles(*file);
            if (FAILED(result)) break;
        }
        if (SUCCEEDED(result)) return S_OK;

        // Gives up every file of this attempt (the ones it created are deleted).
        CloseDumpFiles(files);
        if (result == kHrFileExists) {
            if (++attempt < kMaxAttempts) continue;
            // Every later dump of this name is dropped the same way: say why once.
            if (!config.NamesExhaustedReported) {
                config.NamesExhaustedReported = true;
                pmwprintf(false, true, L"Dump file not created: every name from %s* up to number %d exists already.\n",
                          base.c_str(), kMaxAttempts - 1);
            }
            return result;
        }
        PrintErrorText(static_cast<DWORD>(result), L"Error creating dump file:\n", (base + L"*").c_str());
        return result;
    }
}
