// Writing one dump kind of a request through MiniDumpWriteDump: the comment
// and process-tree streams, the road (the live target, the request's
// snapshot, or a reflection clone, which process_clone makes and ends), the
// dump callback (counting, size limit, cancellation, estimate, kernel dump),
// the invalid-argument retry, the FullMinus restart and the status lines.
#include "dump/dump_writer.h"

#include <pathcch.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "diag/error_text.h"
#include "diag/file_log.h"
#include "diag/output.h"
#include "dump/crash_site.h"
#include "dump/debug_help.h"
#include "dump/dump_check.h"
#include "dump/dump_file.h"
#include "dump/dump_progress.h"
#include "dump/dump_request.h"
#include "dump/memory_selection.h"
#include "dump/miniplus_callback.h"
#include "dump/process_clone.h"
#include "dump/target_hold.h"
#include "dump/upload_url.h"
#include "platform/minidump_callback.h"
#include "platform/process_list.h"
#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/target_state.h"

namespace {

constexpr ULONG32 kCommentStreamW = 11;
constexpr DWORD kIptTraceFlag = 0x00400000;     // MiniDumpWithIptTrace
constexpr DWORD kCompressedMemoryFlag = 0x04000000;

const wchar_t kFullMinusMessage[] =
    L"MiniPlus dumps are limited to 4GB by the API.\nChanging to FullMinus mode to support dumping more than 4GB.\n";
// A full-memory dump that cannot fit on the dump folder's volume.
const wchar_t kNoRoomMessage[] =
    L"Not enough free space for the %s dump: it needs at least %I64u bytes, the volume has %I64u bytes free.\n";
// A selection kind whose library never asked for memory.
const wchar_t kNoMemoryCallbacksMessage[] =
    L"The debug-help library made no memory callbacks, so the %s selection was not applied.\n";

void LogLastError(const char* text, DWORD error) {
    LogTrace(std::string(text) + std::to_string(error));
}

// The request's file of its current kind, or null.
DumpFile* CurrentFile(CCorvaneWriteDump* request) {
    int kind = request->CurrentKind;
    if (kind <= DumpSizeUnspecified || kind >= kDumpSizeCount) return nullptr;
    return request->Files[kind];
}

bool IsSelectionKind(DumpSize kind) {
    return kind == DumpSizeMiniPlus || kind == DumpSizeCustom || kind == DumpSizeCallback;
}

// The kinds whose memory is chosen through the memory callbacks: without
// them the dump holds only what the flags take.
bool SelectsThroughMemoryCallbacks(DumpSize kind) {
    return kind == DumpSizeMiniPlus || kind == DumpSizeCallback;
}

// True when a full-memory dump of at least `needed` bytes fits on the volume
// of `path`; otherwise prints the failure line. A size or a free space that
// cannot be found out does not stop the dump.
bool FullDumpFits(CCorvaneWriteDump* request, const wchar_t* kindName, ULONG64 needed, const wchar_t* path) {
    ULONG64 available = 0;
    if (needed == 0 || !QueryAvailableSpace(path, available) || available >= needed) return true;
    PrintDumpStatus(request, L"error", kNoRoomMessage, kindName, needed, available);
    LogTrace(FormatText(L"Failed: not enough free space for the %s dump: %I64u bytes needed, %I64u free.", kindName,
                        needed, available));
    return false;
}

}  // namespace

// --- pure helpers ---

LONG MegabytesForStatus(ULONG64 bytes) {
    return static_cast<LONG>((bytes + 1023999) / 1024000);
}

std::wstring ComposeDumpComment(const wchar_t* commandLine, const wchar_t* triggerMessage, bool pss,
                                bool reflection) {
    std::wstring comment = L"\n*** ";
    if (commandLine != nullptr) comment += commandLine;
    if (triggerMessage != nullptr && triggerMessage[0] != L'\0') {
        comment += L"\n";
        comment += triggerMessage;
    }
    if (pss) comment += L"\n*** via Process Snapshot";
    if (reflection) comment += L"\n*** via Process Reflection";
    return comment;
}

std::vector<BYTE> EncodeProcessTree(const std::vector<ProcessTreeEntry>& entries) {
    size_t total = 4;
    for (const ProcessTreeEntry& entry : entries) total += (entry.ImageName.size() + 6) * 2;

    std::vector<BYTE> block(total, 0);
    auto put16 = [&](size_t at, USHORT value) { memcpy(&block[at], &value, 2); };
    auto put32 = [&](size_t at, ULONG value) { memcpy(&block[at], &value, 4); };

    put32(0, static_cast<ULONG>(total));
    size_t at = 4;
    for (const ProcessTreeEntry& entry : entries) {
        const size_t length = entry.ImageName.size();
        put16(at, static_cast<USHORT>((length + 6) * 2));
        put32(at + 2, entry.ProcessId);
        put32(at + 6, entry.ParentProcessId);
        for (size_t i = 0; i < length; ++i) put16(at + 10 + 2 * i, static_cast<USHORT>(entry.ImageName[i]));
        put16(at + 10 + 2 * length, 0);
        at += (length + 6) * 2;
    }
    return block;
}

DWORD DumpFlagsForKind(const MonitorConfiguration& config, DumpSize kind) {
    if (kind <= DumpSizeUnspecified || kind >= kDumpSizeCount) return 0;
    // -mc names the MINIDUMP_TYPE of the Custom kind itself.
    if (kind == DumpSizeCustom) return config.CustomDumpMask;
    return g_DebugHelp.DumpTypeFlags[kind];
}

void PrintWriteFailure(CCorvaneWriteDump* request, HRESULT result) {
    PrintDumpStatus(request, L"error", L"Error writing dump file: 0x%08X\n", static_cast<DWORD>(result));
    PrintErrorText(static_cast<DWORD>(result), L"", nullptr);
}

// --- platform edge ---

ULONG64 GetAvailableSpace(const wchar_t* path) {
    ULONG64 bytes = 0;
    return QueryAvailableSpace(path, bytes) ? bytes : 0;
}

bool QueryAvailableSpace(const wchar_t* path, ULONG64& bytes) {
    bytes = 0;
    ULARGE_INTEGER available = {};
    // The dump's own folder first: a folder that is a mount point has the
    // free space of its own volume, which the drive root does not show.
    wchar_t folder[MAX_PATH] = {};
    if (path != nullptr && wcslen(path) < MAX_PATH) {
        wcscpy(folder, path);
        wchar_t* slash = wcsrchr(folder, L'\\');
        wchar_t* other = wcsrchr(folder, L'/');
        if (other != nullptr && (slash == nullptr || other > slash)) slash = other;
        if (slash != nullptr) {
            slash[1] = L'\0';
            if (GetDiskFreeSpaceExW(folder, &available, nullptr, nullptr)) {
                bytes = available.QuadPart;
                return true;
            }
        }
    }

    // Then the root of the path, or of the current folder for a relative name.
    wchar_t root[MAX_PATH] = {};
    bool haveRoot = false;
    if (path != nullptr && wcslen(path) < MAX_PATH) {
        wcscpy(root, path);
        haveRoot = SUCCEEDED(PathCchStripToRoot(root, MAX_PATH));
    }
    if (!haveRoot) {
        DWORD length = GetCurrentDirectoryW(MAX_PATH, root);
        haveRoot = length > 0 && length < MAX_PATH && SUCCEEDED(PathCchStripToRoot(root, MAX_PATH));
    }
    if (!haveRoot || !GetDiskFreeSpaceExW(root, &available, nullptr, nullptr)) return false;
    bytes = available.QuadPart;
    return true;
}

BYTE* BuildProcessTreeStream() {
    std::unique_ptr<BYTE[]> list;
    ULONG size = 0;
    if (!QueryProcessList(ResolveNtQuerySystemInformation(), list, size)) return nullptr;
    const BYTE* buffer = list.get();

    std::vector<ProcessTreeEntry> entries;
    NtProcessRecord record = {};
    for (ULONG offset = 0; ReadProcessRecord(buffer, size, offset, record);) {
        ProcessTreeEntry entry;
        entry.ProcessId = static_cast<DWORD>(record.UniqueProcessId);
        entry.ParentProcessId = static_cast<DWORD>(record.InheritedFromUniqueProcessId);
        const auto* name = reinterpret_cast<const wchar_t*>(record.ImageName.Buffer);
        if (name != nullptr && record.ImageName.Length != 0) entry.ImageName.assign(name, record.ImageName.Length / 2);
        entries.push_back(std::move(entry));
        if (record.NextEntryOffset == 0) break;
        offset += record.NextEntryOffset;
    }
    list.reset();

    std::vector<BYTE> encoded = EncodeProcessTree(entries);
    BYTE* block = static_cast<BYTE*>(malloc(encoded.size()));
    if (block == nullptr) return nullptr;
    memcpy(block, encoded.data(), encoded.size());
    return block;
}

BOOL CALLBACK WriteDumpCallback(PVOID parameter, PMINIDUMP_CALLBACK_INPUT rawInput,
                                PMINIDUMP_CALLBACK_OUTPUT rawOutput) {
    auto* request = static_cast<CCorvaneWriteDump*>(parameter);
    if (request == nullptr || rawInput == nullptr || rawOutput == nullptr) return FALSE;
    const MonitorConfiguration& config = *request->Configuration;
    DumpCallbackInput* input = AsDumpInput(rawInput);
    DumpCallbackOutput* output = AsDumpOutput(rawOutput);
    const ULONG type = input->CallbackType;

    // Before the per-kind routine.
    switch (type) {
        case kMemoryCallback:
            ++request->MemoryCallbacks;
            if (request->SizeLimitHit) {
                output->MemoryBase = 0;
                output->MemorySize = 0;
                return TRUE;
            }
            break;
        case kCancelCallback: {
            const bool timedOut = config.AvoidTimeout != 0 &&
                                  GetTickCount() - request->CreatedTick > static_cast<DWORD>(config.AvoidTimeout);
            if (QuitRequested() || timedOut || request->SizeLimitHit) {
                output->Cancel = TRUE;
                return TRUE;
            }
            break;
        }
        case kIncludeVmRegionCallback: {
            const ULONG64 base = output->VmRegion.BaseAddress;
            if (!QuitRequested() && !request->EstimatePrinted && base < request->LastRegionBase &&
                request->BytesCounted != 0) {
                PrintDumpStatus(request, L"writing", L"Estimated dump file size is %ld MB.\n",
                                MegabytesForStatus(request->BytesCounted));
                request->EstimatePrinted = true;
            }
            request->LastRegionBase = base;
            break;
        }
        case kCompressionWorkersCallback:
            if (config.CompressionWorkers != 0) output->FirstField = static_cast<ULONG>(config.CompressionWorkers);
            break;
        default:
            break;
    }

    // The per-kind routine decides for its kind, and its answer is the one
    // the library gets (it includes or leaves out what was offered); without
    // a routine everything offered is taken.
    BOOL result = FALSE;
    const int kind = request->CurrentKind;
    if (kind > DumpSizeUnspecified && kind < kDumpSizeCount &&
        g_DebugHelp.Routines.DumpCallbackRoutines[kind] != nullptr) {
        result = CallDumpCallbackRoutine(request, rawInput, rawOutput);
    } else {
        if (type == kIncludeVmRegionCallback) output->Continue = TRUE;
        result = TRUE;
    }

    // After the routine.
    switch (type) {
        case kMemoryCallback:
            if (output->MemorySize == kMemoryLimitSignal) {
                // The routine reports its running total and that the limit is passed.
                request->SizeLimitHit = 1;
                request->BytesCounted = output->MemoryBase;
                output->MemoryBase = 0;
                output->MemorySize = 0;
            } else if (!request->EstimatePrinted) {
                request->BytesCounted += output->MemorySize;
                if (request->BytesCounted > kMemoryListLimit) {
                    request->SizeLimitHit = 1;
                    output->MemoryBase = 0;
                    output->MemorySize = 0;
                }
            }
            break;
        case kCancelCallback:
            output->CheckCancel = TRUE;
            break;
        case kWriteKernelMinidumpCallback:
            if (config.KernelDump) {
                if (DumpFile* file = CurrentFile(request); file != nullptr && file->KernelHandle != INVALID_HANDLE_VALUE)
                    output->Handle = file->KernelHandle;
            }
            break;
        case kKernelMinidumpStatusCallback:
            if (DumpFile* file = CurrentFile(request)) file->KernelResult = input->Status;
            break;
        case kIncludeVmRegionCallback:
            if (!request->EstimatePrinted) request->BytesCounted += output->VmRegion.RegionSize;
            break;
        case kReadMemoryFailureCallback:
            // Standard output is in wide-text mode: an 8-bit print would not
            // reach the console readably, so this goes out as wide text.
            PlainPrint(L"ReadMemoryFailureCallback: Offset: %I64x Bytes: 0x%x Result: 0x%x\n",
                       input->ReadMemoryFailure.Offset, input->ReadMemoryFailure.Bytes,
                       static_cast<DWORD>(input->ReadMemoryFailure.FailureStatus));
            output->Status = S_OK;  // the failure is ignored
            break;
        default:
            break;
    }
    return result;
}

ReturnClockFn g_LibraryReturnClock = SystemClockNow;

DWORD WriteDumpWorker(CCorvaneWriteDump* request, DumpSize kind, HANDLE file, HANDLE process, DWORD processId,
                      DWORD flags, PMINIDUMP_EXCEPTION_INFORMATION exception,
                      PMINIDUMP_USER_STREAM_INFORMATION streams, PMINIDUMP_CALLBACK_INFORMATION callback) {
    request->CurrentKind = kind;
    MiniDumpWriteDumpFn writeDump = g_DebugHelp.MiniDumpWriteDump;
    // A snapshot is not a process: whether the target still runs is asked
    // of the target itself.
    const HANDLE liveProcess = request->Road == HoldRoad::Snapshot ? g_TargetProcess : process;
    // The file is judged by what it is read from: a clone (the reflection
    // clone, or the process given) must live through the write, while a
    // snapshot stays whole whatever the target does after its capture, so
    // a target that ends while its snapshot is written leaves a whole file.
    const HANDLE readFrom = request->Road == HoldRoad::Snapshot ? nullptr : process;
    const LiveReadNote liveRead(request->Road == HoldRoad::Live || request->Road == HoldRoad::ReflectionSmall);
    const LONGLONG readStart = HoldClockNow();

    for (;;) {
        request->SizeLimitHit = 0;
        request->BytesCounted = 0;
        request->LastRegionBase = 0;
        request->EstimatePrinted = false;
        request->MemoryCallbacks = 0;
        const DWORD start = GetTickCount();
        const bool runningBefore = ProcessRunning(readFrom);
        // When the library call that wrote the file returned, on the clock
        // of process exit times.
        ULONG64 returnedAt = 0;

        BOOL ok = FALSE;
        // The error of the failed call, saved before anything is printed or
        // logged (the progress line is removed before its scope ends).
        DWORD error = ERROR_PROC_NOT_FOUND;
        if (writeDump != nullptr) {
            CDumpProgress progress(request, file, process, flags);
            const DumpWriteScope writing;
            ok = writeDump(process, processId, file, static_cast<MINIDUMP_TYPE>(flags), exception, streams, callback);
            error = ok ? 0 : GetLastError();
            returnedAt = g_LibraryReturnClock();
        }

        if (!ok) {
            if (HresultFromWin32(error) == E_INVALIDARG) {
                LogTrace("Failed: WriteDumpWorker: calling MiniDumpWriteDump: " + std::to_string(error) +
                         " attempting to remove IPT and trying again");
                flags &= ~kIptTraceFlag;
                CDumpProgress progress(request, file, process, flags);
                const DumpWriteScope writing;
                ok = writeDump(process, processId, file, static_cast<MINIDUMP_TYPE>(flags), exception, streams,
                               callback);
                if (!ok) error = GetLastError();
                returnedAt = g_LibraryReturnClock();
            } else {
                DWORD exitCode = 0;
                if (GetExitCodeProcess(liveProcess, &exitCode) && exitCode == STILL_ACTIVE) {
                    LogTrace("Failed: WriteDumpWorker: calling MiniDumpWriteDump.");
                } else {
                    PrintDumpStatus(request, L"error", L"Target process no longer running.\n");
                    LogTrace("Failed: WriteDumpWorker: calling MiniDumpWriteDump: Target process no longer running.");
                }
            }
        }

        if (ok) {
            const DWORD end = GetTickCount();
            const LONGLONG readEnd = HoldClockNow();
            // The library's word is not enough: it reports success when the
            // disk fills or the target dies during the write.
            DumpCheckResult check = CheckTargetLived(runningBefore, readFrom, returnedAt);
            if (check.Whole) {
                // A compressed kind is judged also by the room left beside
                // it (the clone file lies in the dump file's folder).
                const bool compressed = (flags & kCompressedMemoryFlag) != 0;
                const DumpFile* dumpFile = CurrentFile(request);
                const ULONG64 room = compressed && dumpFile != nullptr ? GetAvailableSpace(dumpFile->DumpPath.c_str())
                                                                       : 1;
                check = CheckDumpFile(file, compressed, room);
            }
            if (!check.Whole) {
                const HRESULT failure = HresultFromWin32(check.Error);
                PrintDumpStatus(request, L"error", L"%s", check.Reason.c_str());
                LogTrace(L"Failed: WriteDumpWorker: the written dump failed its check: " + check.Reason);
                PrintWriteFailure(request, failure);
                return static_cast<DWORD>(failure);
            }

            ULONG64 size = request->BytesCounted;
            LARGE_INTEGER fileSize = {};
            if (GetFileSizeEx(file, &fileSize)) size = static_cast<ULONG64>(fileSize.QuadPart);
            // Keep the file before reporting it complete: from here on even a
            // forced end of the run must not remove it.
            KeepDumpFile(file, true);
            PrintDumpStatus(request, L"complete", L"%ld MB written in %0.1f seconds\n", MegabytesForStatus(size),
                            (end - start) / 1000.0);
            // Wine's library, for one, never asks: the file is whole, but
            // holds only what the flags take.
            if (SelectsThroughMemoryCallbacks(kind) && (flags & kFullMemoryFlag) == 0 && request->MemoryCallbacks == 0)
                PrintDumpStatus(request, L"info", kNoMemoryCallbacksMessage, DumpSizeName(kind));
            PrintHoldStatus(request, readEnd - readStart);
            // The live read is over, and with it what the trigger held the
            // target for: it goes on before the crash site is looked up
            // (a no-op for any later kind, and for the stops that last
            // until every file is written).
            if (request->Road == HoldRoad::Live || request->Road == HoldRoad::ReflectionSmall) ReleaseTarget(request);
            PrintCrashSite(request);

            DumpFile* dumpFile = CurrentFile(request);
            if (dumpFile != nullptr && dumpFile->KernelHandle != INVALID_HANDLE_VALUE) {
                if (dumpFile->KernelResult >= 0) {
                    KeepDumpFile(dumpFile->KernelHandle, true);
                    PrintDumpStatus(request, L"kernel", L"%s\n", dumpFile->KernelPath.c_str());
                } else if (static_cast<DWORD>(dumpFile->KernelResult) == 0xD0000022) {
                    PrintDumpStatus(request, L"kernel", L"Failed: Elevation Required\n");
                } else {
                    PrintDumpStatus(request, L"kernel", L"Failed: %08X\n", static_cast<DWORD>(dumpFile->KernelResult));
                }
            }
            return 0;
        }

        HRESULT result = HresultFromWin32(error);
        if (SUCCEEDED(result)) result = E_FAIL;  // a failure that left no error code
        LogLastError("Failed: WriteDumpWorker: calling MiniDumpWriteDump: ", error);

        // A MiniPlus dump that ran into the 4 GB limit of a minidump memory
        // list is written again with full memory, once, leaving out what its
        // selection leaves out. Other kinds report their failure.
        const bool restart = !QuitRequested() && kind == DumpSizeMiniPlus && request->SelectionKind &&
                             (flags & kFullMemoryFlag) == 0 &&
                             (result == E_INVALIDARG || (result == kHrCancelled && request->SizeLimitHit));
        if (restart) {
            pmwprintf(false, true, kFullMinusMessage);
            // The restart writes what the selection keeps: the target's
            // committed memory would overstate it.
            const MiniPlusCallbackState* state = request->MiniPlusState;
            const ULONG64 selected = state != nullptr && state->Map ? AddedBytes(*state->Map) : 0;
            const DumpFile* dumpFile = CurrentFile(request);
            if (dumpFile != nullptr && !FullDumpFits(request, L"FullMinus", selected, dumpFile->DumpPath.c_str()))
                return static_cast<DWORD>(kHrDiskFull);
            // The next attempt builds its map from scratch.
            ResetMiniPlusState(request->MiniPlusState);
            LARGE_INTEGER zero = {};
            SetFilePointerEx(file, zero, nullptr, FILE_BEGIN);
            flags |= kFullMemoryFlag;
            continue;
        }

        PrintWriteFailure(request, result);
        return static_cast<DWORD>(result);
    }
}

void PrepareMiniPlusState(CCorvaneWriteDump* request) {
    // RoutineParameter keeps pointing to the state for the kinds written
    // after MiniPlus.
    DestroyMiniPlusState(request->MiniPlusState);
    request->MiniPlusState = CreateMiniPlusState(request->Configuration->CloneReflection);
    request->RoutineParameter = request->MiniPlusState;
}

HRESULT WriteDumpDirect(CCorvaneWriteDump* request, DumpSize kind, PMINIDUMP_EXCEPTION_INFORMATION exception,
                        PMINIDUMP_USER_STREAM_INFORMATION streams, PMINIDUMP_CALLBACK_INFORMATION callback) {
    DumpFile* file = request->Files[kind];
    request->Road = HoldRoad::Live;
    DWORD result = WriteDumpWorker(request, kind, file->DumpHandle, g_TargetProcess, g_TargetPid,
                                   DumpFlagsForKind(*request->Configuration, kind), exception, streams, callback);
    file->DumpResult = static_cast<HRESULT>(result);
    // The target may go on once its first kind is written.
    ReleaseTarget(request);
    return static_cast<HRESULT>(result);
}

HRESULT WriteDumpSnapshot(CCorvaneWriteDump* request, DumpSize kind, PMINIDUMP_EXCEPTION_INFORMATION exception,
                          PMINIDUMP_USER_STREAM_INFORMATION streams, PMINIDUMP_CALLBACK_INFORMATION callback) {
    DumpFile* file = request->Files[kind];
    MINIDUMP_CALLBACK_INFORMATION wrapper = {SnapshotCallback, callback};
    request->Road = HoldRoad::Snapshot;
    DWORD result = WriteDumpWorker(request, kind, file->DumpHandle, request->Snapshot, g_TargetPid,
                                   DumpFlagsForKind(*request->Configuration, kind), exception, streams, &wrapper);
    file->DumpResult = static_cast<HRESULT>(result);
    return static_cast<HRESULT>(result);
}

HRESULT WriteDumpReflection(CCorvaneWriteDump* request, DumpSize kind, PMINIDUMP_EXCEPTION_INFORMATION exception,
                            PMINIDUMP_USER_STREAM_INFORMATION streams, PMINIDUMP_CALLBACK_INFORMATION callback) {
    DumpFile* file = request->Files[kind];

    ReflectionClone clone;
    const LONGLONG start = HoldClockNow();
    HRESULT result = CreateReflectionClone(clone);
    if (result < 0) {
        // No clone: the kind fails, and says so like a failed write.
        file->DumpResult = result;
        PrintWriteFailure(request, result);
    } else {
        // The small dump of the live target: threads and handles, no
        // modules, no memory. The target is not needed after it.
        request->CloneHoldTicks = HoldClockNow() - start;
        request->Road = HoldRoad::ReflectionSmall;
        const bool selectionKind = request->SelectionKind;
        request->SelectionKind = false;
        MINIDUMP_CALLBACK_INFORMATION small = {ReflectionMiniCallback, nullptr};
        DWORD first = WriteDumpWorker(request, DumpSizeMini, file->DumpHandle, g_TargetProcess, g_TargetPid,
                                      kReflectionSmallDumpFlags, exception, streams, &small);
        file->DumpResult = static_cast<HRESULT>(first);
        // A whole small dump released the target already (before its crash
        // site was looked up): the clone's hold ends there.
        const LONGLONG releasedAt = request->ReleasedAt;
        request->CloneHoldTicks = (releasedAt >= start ? releasedAt : HoldClockNow()) - start;
        ReleaseTarget(request);

        result = static_cast<HRESULT>(first);
        if (result >= 0 && clone.Process != nullptr) {
            request->Road = HoldRoad::ReflectionClone;
            request->SelectionKind = selectionKind;
            DWORD second = WriteDumpWorker(request, kind, file->CloneHandle, clone.Process,
                                           GetProcessId(clone.Process),
                                           DumpFlagsForKind(*request->Configuration, kind), exception, streams,
                                           callback);
            file->CloneResult = static_cast<HRESULT>(second);
            result = static_cast<HRESULT>(second);
        }
    }

    // The clone goes on every road, and both of its handles with it.
    EndReflectionClone(clone);
    return result;
}

DWORD WriteDumpKind(CCorvaneWriteDump* request, DumpSize kind) {
    if (request == nullptr || kind <= DumpSizeUnspecified || kind >= kDumpSizeCount || request->Files[kind] == nullptr)
        return ERROR_INVALID_PARAMETER;
    const MonitorConfiguration& config = *request->Configuration;

    MINIDUMP_USER_STREAM streamList[2] = {};
    ULONG streamCount = 0;

    // The command line without the upload's key (the dump may travel).
    std::wstring commandLine = GetCommandLineW();
    UploadUrl upload;
    std::wstring refused;
    if (!config.UploadUrl.empty() && ParseUploadUrl(config.UploadUrl.c_str(), upload, refused))
        commandLine = WithoutUploadKey(commandLine, upload);
    const std::wstring comment =
        ComposeDumpComment(commandLine.c_str(), request->TriggerMessage, config.ClonePss, config.CloneReflection);
    streamList[streamCount].Type = kCommentStreamW;
    streamList[streamCount].BufferSize = static_cast<ULONG>((comment.size() + 1) * sizeof(wchar_t));
    streamList[streamCount].Buffer = const_cast<wchar_t*>(comment.c_str());
    ++streamCount;

    BYTE* tree = config.ProcessTree ? BuildProcessTreeStream() : nullptr;
    if (tree != nullptr) {
        ULONG treeSize = 0;
        memcpy(&treeSize, tree, sizeof(treeSize));
        streamList[streamCount].Type = kProcessTreeStreamType;
        streamList[streamCount].BufferSize = treeSize;
        streamList[streamCount].Buffer = tree;
        ++streamCount;
    }

    MINIDUMP_USER_STREAM_INFORMATION streamInfo = {streamCount, streamList};
    MINIDUMP_CALLBACK_INFORMATION callback = {WriteDumpCallback, request};

    if (kind == DumpSizeMiniPlus) PrepareMiniPlusState(request);
    request->SelectionKind = IsSelectionKind(kind);

    PMINIDUMP_EXCEPTION_INFORMATION exception = request->ExceptionInfo ? &request->ExceptionInfo->Info : nullptr;
    PMINIDUMP_USER_STREAM_INFORMATION streams = streamCount ? &streamInfo : nullptr;
    const std::wstring& path = request->Files[kind]->DumpPath;
    PrintDumpStatus(request, L"info", L"Available space: %I64u\n", GetAvailableSpace(path.c_str()));
    // A full-memory dump holds at least the target's committed memory: one
    // that cannot fit is not started, rather than filling the volume for a
    // file the check would delete.
    if ((kind == DumpSizeFull || kind == DumpSizeFullCompressed) &&
        !FullDumpFits(request, DumpSizeName(kind), TargetProcessOpen() ? CommittedMemoryOf(g_TargetProcess) : 0,
                      path.c_str())) {
        request->Files[kind]->DumpResult = kHrDiskFull;
        // Nothing more is read of the target for this kind.
        if (!config.ClonePss) ReleaseTarget(request);
        free(tree);
        return static_cast<DWORD>(kHrDiskFull);
    }
    PrintDumpStatus(request, L"initiated", L"%s\n", path.c_str());
    HRESULT result;
    if (config.ClonePss) {
        result = WriteDumpSnapshot(request, kind, exception, streams, &callback);
    } else if (config.CloneReflection) {
        result = WriteDumpReflection(request, kind, exception, streams, &callback);
    } else {
        result = WriteDumpDirect(request, kind, exception, streams, &callback);
    }

    free(tree);
    return static_cast<DWORD>(result);
}
