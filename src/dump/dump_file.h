// Dump file naming: the mask with its tokens, the per-kind suffixes, the
// collision counter, and the files of one dump kind of a request.
#pragma once

#include <windows.h>

#include <string>

#include "dump/dump_size.h"

struct MonitorConfiguration;
class CCorvaneWriteDump;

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
    HANDLE DumpHandle = INVALID_HANDLE_VALUE;
    HANDLE KernelHandle = INVALID_HANDLE_VALUE;
    HANDLE CloneHandle = INVALID_HANDLE_VALUE;
    HRESULT DumpResult = E_UNEXPECTED;
    HRESULT KernelResult = E_UNEXPECTED;
    HRESULT CloneResult = E_UNEXPECTED;

    // Null when empty.
    const wchar_t* KernelPathOrNull() const { return KernelPath.empty() ? nullptr : KernelPath.c_str(); }
    const wchar_t* ClonePathOrNull() const { return ClonePath.empty() ? nullptr : ClonePath.c_str(); }
};

HRESULT NameDumpFiles(CCorvaneWriteDump* request);
void CreateDumpFiles(CCorvaneWriteDump* request);
void CloseDumpFiles(CCorvaneWriteDump* request);
void FreeDumpFiles(CCorvaneWriteDump* request);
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
bool ReplaceToken(wchar_t* buffer, size_t capacity, const wchar_t* token, const wchar_t* value);

// Pure form of the name composition: the mask with its tokens replaced, in
// the order PROCESSNAME, PID, EXCEPTIONCODE, YYMMDD, HHMMSS, into a buffer of
// 260 characters; then the base path in the folder (".\" when empty).
std::wstring ComposeDumpBase(const wchar_t* folder, const wchar_t* mask, const wchar_t* processName,
                             DWORD processId, DWORD exceptionCode, const SYSTEMTIME& localTime);
