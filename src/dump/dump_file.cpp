// Dump file naming: the mask with its tokens, the per-kind suffixes, the
// collision counter, and the files of one dump kind of a request.
#include "dump/dump_file.h"

#include <cwchar>
#include <cwctype>

#include "app/configuration.h"
#include "app/target_state.h"
#include "diag/error_text.h"
#include "diag/output.h"
#include "dump/dump_request.h"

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

// Creates one output file into `handle`; a dump or kernel file (`marked`) is
// marked for deletion until it has been written.
HRESULT CreateOutputFile(HANDLE& handle, const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                         bool marked) {
    handle = CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return CreationFailure();
    if (marked) KeepDumpFile(handle, false);
    return S_OK;
}

// Closes a dump or kernel file: a written one is kept; a failed one goes
// with its handle, or by name where the file system refused the mark (a
// delete by name after the close could hit a newer file of that name).
void CloseOutputFile(HANDLE& handle, const std::wstring& path, HRESULT result) {
    if (handle == INVALID_HANDLE_VALUE) return;
    const bool written = SUCCEEDED(result);
    const bool markApplied = KeepDumpFile(handle, written);
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    if (!written && !markApplied) DeleteFileW(path.c_str());
}

}  // namespace

DumpFile::DumpFile(MonitorConfiguration& config, CCorvaneWriteDump* request, DumpSize kind)
    : Configuration(&config), Request(request), Kind(kind) {}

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

std::wstring ComposeDumpBase(const wchar_t* folder, const wchar_t* mask, const wchar_t* processName,
                             DWORD processId, DWORD exceptionCode, const SYSTEMTIME& localTime) {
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

    std::wstring base;
    if (folder != nullptr && folder[0] != L'\0') {
        base = folder;
        if (base.back() != L'\\') base += L'\\';
    } else {
        base = L".\\";
    }
    base += name;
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
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = keep ? FALSE : TRUE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition)) != FALSE;
}

HRESULT OpenFiles(DumpFile& file) {
    const MonitorConfiguration& config = *file.Configuration;
    const DWORD disposition = config.Overwrite ? CREATE_ALWAYS : CREATE_NEW;
    const DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

    // A compressed Full dump is read back by the library while it writes.
    // DELETE lets the file be marked for deletion until it has been written.
    const DWORD access = (config.DumpFullCompressed ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_WRITE) | DELETE;
    const DWORD share = config.DumpFullCompressed ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : shareAll;

    // A file marked for deletion cannot be opened again, and the library may
    // reopen a compressed dump while it writes it: in that mode the mark is
    // left to the close of a failed file.
    HRESULT result = CreateOutputFile(file.DumpHandle, file.DumpPath, access, share, disposition,
                                      !config.DumpFullCompressed);
    if (SUCCEEDED(result) && config.KernelDump)
        result = CreateOutputFile(file.KernelHandle, file.KernelPath, GENERIC_WRITE | DELETE, shareAll, disposition,
                                  true);
    if (SUCCEEDED(result) && config.CloneReflection)
        result = CreateOutputFile(file.CloneHandle, file.ClonePath, GENERIC_WRITE, shareAll, disposition, false);
    if (FAILED(result)) CloseFiles(file);
    return result;
}

void CloseFiles(DumpFile& file) {
    CloseOutputFile(file.DumpHandle, file.DumpPath, file.DumpResult);
    CloseOutputFile(file.KernelHandle, file.KernelPath, file.KernelResult);
    if (file.CloneHandle != INVALID_HANDLE_VALUE) {
        // The clone dump stays on disk whatever its result.
        CloseHandle(file.CloneHandle);
        file.CloneHandle = INVALID_HANDLE_VALUE;
    }
}

void CreateDumpFiles(CCorvaneWriteDump* request) {
    FreeDumpFiles(request);
    MonitorConfiguration& config = *request->Configuration;
    for (int kind = DumpSizeTriage; kind < kDumpSizeCount; ++kind) {
        bool* selected = DumpKindFlag(config, kind);
        if (selected != nullptr && *selected)
            request->Files[kind] = new DumpFile(config, request, static_cast<DumpSize>(kind));
    }
}

void CloseDumpFiles(CCorvaneWriteDump* request) {
    for (DumpFile* file : request->Files) {
        if (file != nullptr) CloseFiles(*file);
    }
}

void FreeDumpFiles(CCorvaneWriteDump* request) {
    for (DumpFile*& file : request->Files) {
        if (file != nullptr) {
            CloseFiles(*file);
            delete file;
            file = nullptr;
        }
    }
}

HRESULT NameDumpFiles(CCorvaneWriteDump* request) {
    MonitorConfiguration& config = *request->Configuration;

    DWORD exceptionCode = 0;
    if (request->ExceptionInfo != nullptr) {
        const EXCEPTION_POINTERS* pointers = request->ExceptionInfo->Info.ExceptionPointers;
        if (pointers != nullptr && pointers->ExceptionRecord != nullptr)
            exceptionCode = pointers->ExceptionRecord->ExceptionCode;
    }

    const SYSTEMTIME local = LocalTimeNow();

    const std::wstring base =
        ComposeDumpBase(config.DumpFolder, config.DumpName, g_TargetName, g_TargetPid, exceptionCode, local);

    CreateDumpFiles(request);
    const bool multiKind = config.DumpKindCount > 1;

    for (int attempt = 0;;) {
        for (DumpFile* file : request->Files) {
            if (file != nullptr) BuildNames(*file, base, attempt, multiKind);
        }
        HRESULT result = S_OK;
        for (DumpFile* file : request->Files) {
            if (file == nullptr) continue;
            result = OpenFiles(*file);
            if (FAILED(result)) break;
        }
        if (SUCCEEDED(result)) return S_OK;

        // Gives up every file of this attempt (the ones it created are deleted).
        CloseDumpFiles(request);
        if (result == kHrFileExists) {
            if (++attempt < kMaxAttempts) continue;
            return result;
        }
        PrintErrorText(static_cast<DWORD>(result), L"Error creating dump file:\n", (base + L"*").c_str());
        return result;
    }
}
