// Dump file naming: the mask with its tokens, the per-kind suffixes, the
// collision counter, and the files of one dump kind of a request: their
// creation, their deletion mark, their closing and freeing.
#pragma once

#include <windows.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "dump/dump_size.h"
#include "platform/handles.h"

struct MonitorConfiguration;

constexpr HRESULT kHrFileExists = static_cast<HRESULT>(0x80070050);  // ERROR_FILE_EXISTS

// The output files of one dump kind of a request: the dump file, the kernel
// dump file (-mk) and the clone dump file (reflection).
class DumpFile {
public:
    DumpFile(MonitorConfiguration& config, DumpSize kind);
    ~DumpFile();
    DumpFile(const DumpFile&) = delete;
    DumpFile& operator=(const DumpFile&) = delete;

    MonitorConfiguration* Configuration;
    DumpSize Kind;
    std::wstring DumpPath;
    std::wstring KernelPath;
    std::wstring ClonePath;
    UniqueFileHandle DumpHandle;
    UniqueFileHandle KernelHandle;
    UniqueFileHandle CloneHandle;
    HRESULT DumpResult = E_UNEXPECTED;
    HRESULT KernelResult = E_UNEXPECTED;
    HRESULT CloneResult = E_UNEXPECTED;

    // Null when empty.
    const wchar_t* KernelPathOrNull() const { return KernelPath.empty() ? nullptr : KernelPath.c_str(); }
    const wchar_t* ClonePathOrNull() const { return ClonePath.empty() ? nullptr : ClonePath.c_str(); }
};

// The files of a request, one slot per kind (null: the kind is not written).
using DumpFiles = std::array<std::unique_ptr<DumpFile>, kDumpSizeCount>;

// Names and creates the files of every kind the configuration asks for,
// from the mask and the exception code; on a name taken, the next number.
// S_OK, or the failure (kHrFileExists once every number is taken), printed.
HRESULT NameDumpFiles(DumpFiles& files, MonitorConfiguration& config, DWORD exceptionCode);
// A file record for every kind the configuration asks for (after freeing
// what the slots held), not yet named or opened.
void CreateDumpFiles(DumpFiles& files, MonitorConfiguration& config);
// Closes every file (a written one is kept, any other deleted).
void CloseDumpFiles(DumpFiles& files);
// Closes and frees every file.
void FreeDumpFiles(DumpFiles& files);
void BuildNames(DumpFile& file, const std::wstring& base, int attempt, bool multiKind);
HRESULT OpenFiles(DumpFile& file);
void CloseFiles(DumpFile& file);
// Dump, kernel and clone files are created marked for deletion and kept only once
// written: a run that is terminated while writing leaves no partial dump.
// Clears (keep true) or sets the mark; false when the file system refused.
bool KeepDumpFile(HANDLE file, bool keep);
// A run that ends while dumps are written (a forced stop, a fault in the
// operator's routine) removes the dump files that could not carry the mark
// while written; only files still open, and never a file that took over the
// name since. Callable from any thread; the files stay open.
void RemoveUnfinishedDumpFiles();
// The paths of the dump, kernel and clone files this process has open now
// (dumps being written, or named and waiting to be), from just before their
// creation until they are closed.
std::vector<std::wstring> OpenDumpFilePaths();
bool ReplaceToken(wchar_t* buffer, size_t capacity, const wchar_t* token, const wchar_t* value);

// Pure form of the name composition: the mask with its tokens replaced, in
// the order PROCESSNAME, PID, EXCEPTIONCODE, YYMMDD, HHMMSS, into a buffer of
// 260 characters (ComposeDumpName); then the base path in the folder (".\"
// when empty).
std::wstring ComposeDumpName(const wchar_t* mask, const wchar_t* processName, DWORD processId,
                             DWORD exceptionCode, const SYSTEMTIME& localTime);
std::wstring ComposeDumpBase(const wchar_t* folder, const wchar_t* mask, const wchar_t* processName,
                             DWORD processId, DWORD exceptionCode, const SYSTEMTIME& localTime);
