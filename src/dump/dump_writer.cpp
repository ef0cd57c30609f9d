// Writing one dump kind of a request through MiniDumpWriteDump: the comment
// and process-tree streams, the road (the live target, the request's
// snapshot, or a reflection clone, which process_clone makes and ends), the
// dump callback (counting, size limit, cancellation, estimate, kernel dump),
// the invalid-argument retry, the FullMinus restart and the status lines.
#include "dump/dump_writer.h"

#include <pathcch.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "diag/error_text.h"
#include "diag/failed_call.h"
#include "diag/file_log.h"
#include "diag/output.h"
#include "dump/crash_site.h"
#include "dump/debug_help.h"
#include "dump/dump_check.h"
#include "dump/dump_file.h"
#include "dump/dump_request.h"
#include "dump/memory_selection.h"
#include "dump/miniplus_callback.h"
#include "dump/process_clone.h"
#include "dump/target_hold.h"
#include "dump/upload_url.h"
#include "platform/minidump_callback.h"
#include "platform/process_list.h"
#include "platform/seh_guard.h"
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

// The file of the context's kind, or null.
DumpFile* CurrentFile(const DumpContext& context) {
    const int kind = context.Kind;
    if (context.Request == nullptr || kind <= DumpSizeUnspecified || kind >= kDumpSizeCount) return nullptr;
    return context.Request->Files[kind].get();
}

// The run ends at once, with a code that no count of dumps can be mistaken
// for. The library may have stopped the target for the write, and a file
// that could not carry the deletion mark must not stay behind.
void PrintRoutineException(DWORD code) {
    PlainPrint(L"Exception in MiniDumpWriteDump Callback:\n%d\n\n", static_cast<int>(code));
    // No clone outlives the run; the target gets back what the library
    // holds of it, and nothing more (a snapshot or clone read holds nothing;
    // marked dump and clone files go with the process).
    TerminateLiveClones();
    ResumeLibrarySuspension(g_TargetPid);
    RemoveUnfinishedDumpFiles();
    ExitProcess(static_cast<UINT>(kExitCallbackFault));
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

std::vector<BYTE> BuildProcessTreeStream() {
    std::unique_ptr<BYTE[]> list;
    ULONG size = 0;
    if (!QueryProcessList(ResolveNtQuerySystemInformation(), list, size)) return {};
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

    return EncodeProcessTree(entries);
}

BOOL CallDumpCallbackRoutine(DumpSize kind, PVOID routineParameter, PMINIDUMP_CALLBACK_INPUT input,
                             PMINIDUMP_CALLBACK_OUTPUT output) {
    if (kind <= DumpSizeUnspecified || kind >= kDumpSizeCount) return FALSE;
    DumpCallbackRoutine routine = g_DebugHelp.Routines.DumpCallbackRoutines[kind];
    if (routine == nullptr) return FALSE;
    // An exception in the routine ends the process at once: the message,
    // then exit code kExitCallbackFault; the partial dump file, never kept,
    // goes with the process.
    return CallWithExceptionGuard(reinterpret_cast<GuardedRoutine>(routine), routineParameter, input, output,
                                  &g_DebugHelp.Routines.DumpCallbackRoutines, PrintRoutineException);
}

BOOL CALLBACK WriteDumpCallback(PVOID parameter, PMINIDUMP_CALLBACK_INPUT rawInput,
                                PMINIDUMP_CALLBACK_OUTPUT rawOutput) {
    auto* context = static_cast<DumpContext*>(parameter);
    if (context == nullptr || context->Request == nullptr || rawInput == nullptr || rawOutput == nullptr)
        return FALSE;
    CCorvaneWriteDump* request = context->Request;
    DumpAttempt& attempt = context->Attempt;
    const MonitorConfiguration& config = *request->Configuration;
    DumpCallbackInput* input = AsDumpInput(rawInput);
    DumpCallbackOutput* output = AsDumpOutput(rawOutput);
    const ULONG type = input->CallbackType;

    // Before the per-kind routine.
    switch (type) {
        case kMemoryCallback:
            ++attempt.MemoryCallbacks;
            if (attempt.SizeLimitHit) {
                output->MemoryBase = 0;
                output->MemorySize = 0;
                return TRUE;
            }
            break;
        case kCancelCallback: {
            const bool timedOut = config.AvoidTimeout != 0 &&
                                  GetTickCount() - request->CreatedTick > static_cast<DWORD>(config.AvoidTimeout);
            if (QuitRequested() || timedOut || attempt.SizeLimitHit) {
                output->Cancel = TRUE;
                return TRUE;
            }
            break;
        }
        case kIncludeVmRegionCallback: {
            const ULONG64 base = output->VmRegion.BaseAddress;
            if (!QuitRequested() && !attempt.EstimatePrinted && base < attempt.LastRegionBase &&
                attempt.BytesCounted != 0) {
                PrintDumpStatus(request, L"writing", L"Estimated dump file size is %ld MB.\n",
                                MegabytesForStatus(attempt.BytesCounted));
                attempt.EstimatePrinted = true;
            }
            attempt.LastRegionBase = base;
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
    const int kind = context->Kind;
    if (kind > DumpSizeUnspecified && kind < kDumpSizeCount &&
        g_DebugHelp.Routines.DumpCallbackRoutines[kind] != nullptr) {
        result = CallDumpCallbackRoutine(context->Kind, request->RoutineParameter, rawInput, rawOutput);
    } else {
        if (type == kIncludeVmRegionCallback) output->Continue = TRUE;
        result = TRUE;
    }

    // After the routine.
    switch (type) {
        case kMemoryCallback:
            if (output->MemorySize == kMemoryLimitSignal) {
                // The routine reports its running total and that the limit is passed.
                attempt.SizeLimitHit = 1;
                attempt.BytesCounted = output->MemoryBase;
                output->MemoryBase = 0;
                output->MemorySize = 0;
            } else if (!attempt.EstimatePrinted) {
                attempt.BytesCounted += output->MemorySize;
                if (attempt.BytesCounted > kMemoryListLimit) {
                    attempt.SizeLimitHit = 1;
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
                if (DumpFile* file = CurrentFile(*context); file != nullptr && file->KernelHandle)
                    output->Handle = file->KernelHandle.get();
            }
            break;
        case kKernelMinidumpStatusCallback:
            if (DumpFile* file = CurrentFile(*context)) file->KernelResult = input->Status;
            break;
        case kIncludeVmRegionCallback:
            if (!attempt.EstimatePrinted) attempt.BytesCounted += output->VmRegion.RegionSize;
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

HRESULT WriteDumpWorker(DumpContext& context, HANDLE file, HANDLE process, DWORD processId, DWORD flags,
                        PMINIDUMP_EXCEPTION_INFORMATION exception, PMINIDUMP_USER_STREAM_INFORMATION streams,
                        PMINIDUMP_CALLBACK_INFORMATION callback) {
    CCorvaneWriteDump* request = context.Request;
    const DumpSize kind = context.Kind;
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
        // Every library call counts afresh.
        context.Attempt = DumpAttempt();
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
            CDumpProgress progress(request->DumpNumber, context.Attempt, file, process, flags);
            const DumpWriteScope writing;
            ok = writeDump(process, processId, file, static_cast<MINIDUMP_TYPE>(flags), exception, streams, callback);
            error = ok ? 0 : GetLastError();
            returnedAt = g_LibraryReturnClock();
        }

        if (!ok) {
            if (HresultFromWin32(error) == E_INVALIDARG) {
                LogTrace(FailedCallText("WriteDumpWorker", "MiniDumpWriteDump", error) +
                         " attempting to remove IPT and trying again");
                flags &= ~kIptTraceFlag;
                CDumpProgress progress(request->DumpNumber, context.Attempt, file, process, flags);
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
                const DumpFile* dumpFile = CurrentFile(context);
                const ULONG64 room = compressed && dumpFile != nullptr ? GetAvailableSpace(dumpFile->DumpPath.c_str())
                                                                       : 1;
                check = CheckDumpFile(file, compressed, room);
            }
            if (!check.Whole) {
                const HRESULT failure = HresultFromWin32(check.Error);
                PrintDumpStatus(request, L"error", L"%s", check.Reason.c_str());
                LogTrace(L"Failed: WriteDumpWorker: the written dump failed its check: " + check.Reason);
                PrintWriteFailure(request, failure);
                return failure;
            }

            ULONG64 size = context.Attempt.BytesCounted;
            LARGE_INTEGER fileSize = {};
            if (GetFileSizeEx(file, &fileSize)) size = static_cast<ULONG64>(fileSize.QuadPart);
            // Keep the file before reporting it complete: from here on even a
            // forced end of the run must not remove it.
            KeepDumpFile(file, true);
            PrintDumpStatus(request, L"complete", L"%ld MB written in %0.1f seconds\n", MegabytesForStatus(size),
                            (end - start) / 1000.0);
            // Wine's library, for one, never asks: the file is whole, but
            // holds only what the flags take.
            if (SelectsThroughMemoryCallbacks(kind) && (flags & kFullMemoryFlag) == 0 &&
                context.Attempt.MemoryCallbacks == 0)
                PrintDumpStatus(request, L"info", kNoMemoryCallbacksMessage, DumpSizeName(kind));
            PrintHoldStatus(request, readEnd - readStart);
            // The live read is over, and with it what the trigger held the
            // target for: it goes on before the crash site is looked up
            // (a no-op for any later kind, and for the stops that last
            // until every file is written).
            if (request->Road == HoldRoad::Live || request->Road == HoldRoad::ReflectionSmall) ReleaseTarget(request);
            PrintCrashSite(request);

            DumpFile* dumpFile = CurrentFile(context);
            if (dumpFile != nullptr && dumpFile->KernelHandle) {
                if (dumpFile->KernelResult >= 0) {
                    KeepDumpFile(dumpFile->KernelHandle.get(), true);
                    PrintDumpStatus(request, L"kernel", L"%s\n", dumpFile->KernelPath.c_str());
                } else if (static_cast<DWORD>(dumpFile->KernelResult) == 0xD0000022) {
                    PrintDumpStatus(request, L"kernel", L"Failed: Elevation Required\n");
                } else {
                    PrintDumpStatus(request, L"kernel", L"Failed: %08X\n", static_cast<DWORD>(dumpFile->KernelResult));
                }
            }
            return S_OK;
        }

        HRESULT result = HresultFromWin32(error);
        if (SUCCEEDED(result)) result = E_FAIL;  // a failure that left no error code
        LogFailedCall("WriteDumpWorker", "MiniDumpWriteDump", error);

        // A MiniPlus dump that ran into the 4 GB limit of a minidump memory
        // list is written again with full memory, once, leaving out what its
        // selection leaves out. Other kinds report their failure.
        const bool restart = !QuitRequested() && kind == DumpSizeMiniPlus && context.SelectionKind &&
                             (flags & kFullMemoryFlag) == 0 &&
                             (result == E_INVALIDARG || (result == kHrCancelled && context.Attempt.SizeLimitHit));
        if (restart) {
            pmwprintf(false, true, kFullMinusMessage);
            // The restart writes what the selection keeps: the target's
            // committed memory would overstate it.
            const MiniPlusCallbackState* state = request->MiniPlusState;
            const ULONG64 selected = state != nullptr && state->Map ? AddedBytes(*state->Map) : 0;
            const DumpFile* dumpFile = CurrentFile(context);
            if (dumpFile != nullptr && !FullDumpFits(request, L"FullMinus", selected, dumpFile->DumpPath.c_str()))
                return kHrDiskFull;
            // The next attempt builds its map from scratch.
            ResetMiniPlusState(request->MiniPlusState);
            LARGE_INTEGER zero = {};
            SetFilePointerEx(file, zero, nullptr, FILE_BEGIN);
            flags |= kFullMemoryFlag;
            continue;
        }

        PrintWriteFailure(request, result);
        return result;
    }
}

void PrepareMiniPlusState(CCorvaneWriteDump* request) {
    // RoutineParameter keeps pointing to the state for the kinds written
    // after MiniPlus.
    DestroyMiniPlusState(request->MiniPlusState);
    request->MiniPlusState = CreateMiniPlusState(request->Configuration->CloneReflection);
    request->RoutineParameter = request->MiniPlusState;
}

HRESULT WriteDumpDirect(DumpContext& context, PMINIDUMP_EXCEPTION_INFORMATION exception,
                        PMINIDUMP_USER_STREAM_INFORMATION streams, PMINIDUMP_CALLBACK_INFORMATION callback) {
    CCorvaneWriteDump* request = context.Request;
    DumpFile* file = request->Files[context.Kind].get();
    request->Road = HoldRoad::Live;
    const HRESULT result = WriteDumpWorker(context, file->DumpHandle.get(), g_TargetProcess, g_TargetPid,
                                           DumpFlagsForKind(*request->Configuration, context.Kind), exception,
                                           streams, callback);
    file->DumpResult = result;
    // The target may go on once its first kind is written.
    ReleaseTarget(request);
    return result;
}

HRESULT WriteDumpSnapshot(DumpContext& context, PMINIDUMP_EXCEPTION_INFORMATION exception,
                          PMINIDUMP_USER_STREAM_INFORMATION streams, PMINIDUMP_CALLBACK_INFORMATION callback) {
    CCorvaneWriteDump* request = context.Request;
    DumpFile* file = request->Files[context.Kind].get();
    MINIDUMP_CALLBACK_INFORMATION wrapper = {SnapshotCallback, callback};
    request->Road = HoldRoad::Snapshot;
    const HRESULT result = WriteDumpWorker(context, file->DumpHandle.get(), request->Snapshot, g_TargetPid,
                                           DumpFlagsForKind(*request->Configuration, context.Kind), exception,
                                           streams, &wrapper);
    file->DumpResult = result;
    return result;
}

HRESULT WriteDumpReflection(DumpContext& context, PMINIDUMP_EXCEPTION_INFORMATION exception,
                            PMINIDUMP_USER_STREAM_INFORMATION streams, PMINIDUMP_CALLBACK_INFORMATION callback) {
    CCorvaneWriteDump* request = context.Request;
    DumpFile* file = request->Files[context.Kind].get();

    ReflectionClone clone;
    const LONGLONG start = HoldClockNow();
    HRESULT result = CreateReflectionClone(clone);
    if (result < 0) {
        // No clone: the kind fails, and says so like a failed write.
        file->DumpResult = result;
        PrintWriteFailure(request, result);
    } else {
        // The small dump of the live target: threads and handles, no
        // modules, no memory, no selection. The target is not needed after
        // it.
        request->CloneHoldTicks = HoldClockNow() - start;
        request->Road = HoldRoad::ReflectionSmall;
        DumpContext small;
        small.Request = request;
        small.Kind = DumpSizeMini;
        MINIDUMP_CALLBACK_INFORMATION smallCallback = {ReflectionMiniCallback, nullptr};
        result = WriteDumpWorker(small, file->DumpHandle.get(), g_TargetProcess, g_TargetPid,
                                 kReflectionSmallDumpFlags, exception, streams, &smallCallback);
        file->DumpResult = result;
        // A whole small dump released the target already (before its crash
        // site was looked up): the clone's hold ends there.
        const LONGLONG releasedAt = request->ReleasedAt;
        request->CloneHoldTicks = (releasedAt >= start ? releasedAt : HoldClockNow()) - start;
        ReleaseTarget(request);

        if (result >= 0 && clone.Process) {
            request->Road = HoldRoad::ReflectionClone;
            result = WriteDumpWorker(context, file->CloneHandle.get(), clone.Process.get(),
                                     GetProcessId(clone.Process.get()),
                                     DumpFlagsForKind(*request->Configuration, context.Kind), exception, streams,
                                     callback);
            file->CloneResult = result;
        }
    }

    // The clone goes on every road, and both of its handles with it.
    EndReflectionClone(clone);
    return result;
}

HRESULT WriteDumpKind(CCorvaneWriteDump* request, DumpSize kind) {
    if (request == nullptr || kind <= DumpSizeUnspecified || kind >= kDumpSizeCount || request->Files[kind] == nullptr)
        return E_INVALIDARG;
    const MonitorConfiguration& config = *request->Configuration;

    MINIDUMP_USER_STREAM streamList[2] = {};
    ULONG streamCount = 0;

    // The command line without the upload's key (the dump may travel).
    std::wstring commandLine = GetCommandLineW();
    UploadUrl upload;
    std::wstring refused;
    if (!config.UploadUrl.empty() && ParseUploadUrl(config.UploadUrl.c_str(), upload, refused))
        commandLine = WithoutUploadKey(commandLine, upload);
    const std::wstring comment = ComposeDumpComment(commandLine.c_str(), request->TriggerMessage.get(),
                                                    config.ClonePss, config.CloneReflection);
    streamList[streamCount].Type = kCommentStreamW;
    streamList[streamCount].BufferSize = static_cast<ULONG>((comment.size() + 1) * sizeof(wchar_t));
    streamList[streamCount].Buffer = const_cast<wchar_t*>(comment.c_str());
    ++streamCount;

    std::vector<BYTE> tree = config.ProcessTree ? BuildProcessTreeStream() : std::vector<BYTE>();
    if (!tree.empty()) {
        ULONG treeSize = 0;
        memcpy(&treeSize, tree.data(), sizeof(treeSize));
        streamList[streamCount].Type = kProcessTreeStreamType;
        streamList[streamCount].BufferSize = treeSize;
        streamList[streamCount].Buffer = tree.data();
        ++streamCount;
    }

    MINIDUMP_USER_STREAM_INFORMATION streamInfo = {streamCount, streamList};
    // The file of this kind, on whichever road it is written.
    DumpContext context;
    context.Request = request;
    context.Kind = kind;
    context.SelectionKind = IsSelectionKind(kind);
    MINIDUMP_CALLBACK_INFORMATION callback = {WriteDumpCallback, &context};

    if (kind == DumpSizeMiniPlus) PrepareMiniPlusState(request);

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
        return kHrDiskFull;
    }
    PrintDumpStatus(request, L"initiated", L"%s\n", path.c_str());
    if (config.ClonePss) return WriteDumpSnapshot(context, exception, streams, &callback);
    if (config.CloneReflection) return WriteDumpReflection(context, exception, streams, &callback);
    return WriteDumpDirect(context, exception, streams, &callback);
}
