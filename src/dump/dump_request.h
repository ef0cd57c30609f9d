// The dump request: what a trigger asked for, created by the trigger,
// reference-counted, handed to its own dump thread (dump_thread.h starts
// it; dump_trigger.h holds the trigger operations). It carries the trigger
// message, the exception information of its trigger, its files
// (dump_file.h) and the facts of how long it holds the target; the status
// printers write its console lines.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <cstdarg>
#include <memory>
#include <string>

#include "dump/crash_site_facts.h"
#include "dump/dump_file.h"
#include "dump/dump_size.h"
#include "dump/target_hold.h"
#include "platform/handles.h"

struct MonitorConfiguration;
struct MiniPlusCallbackState;
class CrashSymbolLookup;

// Exception information handed to MiniDumpWriteDump, with the records it
// points to; everything lives in this process (ClientPointers FALSE).
struct OwnedExceptionInfo {
    MINIDUMP_EXCEPTION_INFORMATION Info;
    EXCEPTION_POINTERS Pointers;
    CONTEXT Context;
    EXCEPTION_RECORD Record;
};

// Code of the synthetic exception record of a captured thread context.
constexpr DWORD kCapturedContextCode = 0xCFFFFFFF;

constexpr HRESULT kHrNoMoreDumps = static_cast<HRESULT>(0x80070103);   // ERROR_NO_MORE_ITEMS
constexpr HRESULT kHrTimeout = static_cast<HRESULT>(0x800705B4);       // ERROR_TIMEOUT
constexpr HRESULT kHrCancelled = static_cast<HRESULT>(0x800704C7);     // ERROR_CANCELLED
constexpr HRESULT kHrDiskFull = static_cast<HRESULT>(0x80070070);      // ERROR_DISK_FULL

class CCorvaneWriteDump {
public:
    explicit CCorvaneWriteDump(MonitorConfiguration& config);
    CCorvaneWriteDump(const CCorvaneWriteDump&) = delete;
    CCorvaneWriteDump& operator=(const CCorvaneWriteDump&) = delete;

    MonitorConfiguration* Configuration;
    DumpFiles Files;
    LONG DumpNumber = -1;
    std::unique_ptr<wchar_t[]> TriggerMessage;  // set through SetTriggerMessage
    HANDLE Snapshot = nullptr;                  // freed through process_clone's FreeSnapshot
    bool Timely = true;
    const wchar_t* Category = nullptr;
    UniqueHandle CaptureEvent;
    UniqueHandle CompleteEvent;
    std::unique_ptr<wchar_t[]> ExceptionName;
    std::unique_ptr<OwnedExceptionInfo> ExceptionInfo;  // null: the dump has no exception stream
    bool Unhandled = false;
    DWORD WerReportType = 0;
    DWORD CreatedTick = 0;
    PVOID RoutineParameter = nullptr;
    // A just-in-time request whose JIT_DEBUG_INFO held no valid exception
    // record: ExceptionInfo is null and the dump has no exception stream.
    bool JitRecordInvalid = false;
    MiniPlusCallbackState* MiniPlusState = nullptr;
    volatile LONG RefCount = 1;
    // How long the target is held for this request (performance-counter
    // ticks, 0 = not yet): how its trigger stops it and since when, when the
    // capture released it, what the clone cost, and what the file being
    // written is read from.
    TargetStop Stop = TargetStop::None;
    LONGLONG StoppedSince = 0;
    LONGLONG ReleasedAt = 0;
    LONGLONG CloneHoldTicks = 0;
    HoldRoad Road = HoldRoad::Live;
    // The exception as its trigger names it where it knows more than the
    // code and name (a managed exception's type and message); empty
    // otherwise. The crash site for the first written file, prepared when
    // the dump begins (crash_site.h; its text empty once printed), and the
    // symbol lookup of its line, owned until FinishCrashSite (or the end of
    // the request).
    std::wstring ExceptionText;
    PreparedCrashSite CrashSite;
    std::unique_ptr<CrashSymbolLookup> SymbolLookup;
    // Its completion is signalled and it counts in g_FinishingDumpRequests
    // until it is destroyed (MarkDumpRequestFinishing).
    volatile LONG Finishing = 0;

private:
    friend LONG Release(CCorvaneWriteDump* request);
    ~CCorvaneWriteDump();
};

// Drops one reference; destroys the request at 0. Returns the remaining count.
LONG Release(CCorvaneWriteDump* request);

// Counts the request as finishing, once, before its completion is signalled:
// the end of the run then waits for its last reference to go.
void MarkDumpRequestFinishing(CCorvaneWriteDump* request);

// Gives TriggerMessage `chars` wide characters and formats into it,
// cutting a message that does not fit. Used by the trigger operations and by
// the exception and just-in-time triggers.
void SetTriggerMessage(CCorvaneWriteDump* request, size_t chars, const wchar_t* format, ...);

// A new exception information block for `threadId`: context and record
// zeroed, the pointers linked, ClientPointers FALSE.
std::unique_ptr<OwnedExceptionInfo> NewExceptionInfo(DWORD threadId);

// Attaches exception information and the trigger message (520 characters)
// to a request; a second call frees the previous information first. The
// debugger hands in the event's data: the thread, the exception's name and
// code, and its context and record where the event has them.
void SetExceptionInfo(CCorvaneWriteDump* request, DWORD threadId, bool firstChance, const wchar_t* name,
                      DWORD code, const CONTEXT* context, const EXCEPTION_RECORD* record);

// Replaces ExceptionInfo with a record for the thread's context.
void CaptureThreadContext(CCorvaneWriteDump* request, DWORD threadId, DWORD code);
// Frees ExceptionInfo and sets it to null.
void FreeExceptionInfo(CCorvaneWriteDump* request);
// The code of the request's exception record, 0 without one.
DWORD ExceptionCodeOf(const CCorvaneWriteDump* request);

// The trigger keeps the target stopped for the request from now on (from the
// noted arrival of the event being handled, when there is one).
void MarkStoppedByTrigger(CCorvaneWriteDump* request, TargetStop stop);

// Sets the request's CaptureEvent and notes the first time it was set: from
// then on the trigger no longer keeps the target for the request.
void ReleaseTarget(CCorvaneWriteDump* request);

// "Dump %ld %s: " and "%s %s: " (category, word) prefixes, cut to 20
// characters, then the formatted text; printed with a time prefix. Return
// the composed line.
std::wstring PrintDumpStatus(CCorvaneWriteDump* request, const wchar_t* word, const wchar_t* format, ...);
std::wstring PrintTriggerStatus(CCorvaneWriteDump* request, const wchar_t* word, const wchar_t* format, ...);
// The hold line ("Dump <n> held: ", target_hold) for the file just
// completed, whose library call took `readTicks`.
void PrintHoldStatus(CCorvaneWriteDump* request, LONGLONG readTicks);
// Pure composition of a status line (prefix cut to 20, text to 2027).
std::wstring ComposeStatusLine(const wchar_t* prefix, const wchar_t* format, va_list args);
