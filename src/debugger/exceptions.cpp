// Exception events of the native debugger: breakpoint bookkeeping, exception
// names, the printed line, the dump request and the continue status.
#include "debugger/exceptions.h"

#include <cwchar>

#include "debugger/filters.h"
#include "debugger/target_memory.h"
#include "diag/output.h"
#include "dump/dump_request.h"
#include "dump/dump_trigger.h"
#include "dump/exception_code_name.h"
#include "run/configuration.h"
#include "run/target_state.h"

namespace {

constexpr DWORD kBreakpoint = 0x80000003;
constexpr DWORD kSingleStep = 0x80000004;
constexpr DWORD kComException = 0xE0434F4D;
// The runtimes of .NET 4 and later raise their managed exceptions under this
// code; once the managed debugger is attached its callbacks report them with
// type and message, so the native event must not report them a second time.
constexpr DWORD kClrException = 0xE0434352;
constexpr DWORD kCppException = 0xE06D7363;
// The count starts at 1 on the first hit and the test is "greater than", so hits 1 to 11 at one
// address pass and the 12th is swallowed. That sets the count back to 0, and hit 13 starts a new
// round.
constexpr int kRepeatLimit = 10;  // the hit after this many repeats is swallowed
constexpr size_t kTypeNameBytes = 1023;

BreakpointBookkeeping g_Bookkeeping;

// Reads a 32-bit value from the target; true only when all 4 bytes came.
bool ReadTarget32(HANDLE process, ULONG_PTR address, DWORD& value) {
    SIZE_T read = 0;
    return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), &value, sizeof(value), &read) &&
           read == sizeof(value);
}

}  // namespace

BreakpointBookkeeping& ExceptionBookkeeping() {
    return g_Bookkeeping;
}

// InitialPending is left out on purpose: setting it again would swallow the next real first-chance
// breakpoint.
void ResetBookkeeping(BreakpointBookkeeping& state) {
    state.RepeatCount = 0;
    state.LastSecondChance = false;
    state.Address = 0;
}

bool BookkeepingAnswers(BreakpointBookkeeping& state, const DEBUG_EVENT& event) {
    // A streak means back-to-back exceptions, so another kind of event, such as a module load,
    // between two hits starts the count over.
    if (event.dwDebugEventCode != EXCEPTION_DEBUG_EVENT) {
        ResetBookkeeping(state);
        return false;
    }
    const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
    const bool firstChance = event.u.Exception.dwFirstChance != 0;
    const bool breakpoint = record.ExceptionCode == kBreakpoint;

    // The first first-chance breakpoint is taken as the loader's whatever its address, and only
    // once.
    if (state.InitialPending && breakpoint && firstChance) {
        state.InitialPending = false;
        return true;
    }

    const ULONG_PTR address = reinterpret_cast<ULONG_PTR>(record.ExceptionAddress);
    if (breakpoint && state.Address != 0 && address == state.Address) {
        // After a second-chance breakpoint the next hit at that address is swallowed at once. The
        // address itself is kept, so later hits there still count as repeats.
        if (state.LastSecondChance || (firstChance && state.RepeatCount > kRepeatLimit)) {
            state.RepeatCount = 0;
            state.LastSecondChance = false;
            return true;
        }
        // State is left untouched here because DecideException raises the count for this same
        // event.
        return false;
    }
    ResetBookkeeping(state);
    return false;
}

// Works only on its arguments and the bookkeeping, with no access to the target. Second chance is
// settled first; the rest handles first chance, where Dump stays false unless the exception mode
// is 1.
ExceptionAction DecideException(BreakpointBookkeeping& state, const ExceptionFacts& facts) {
    ExceptionAction action;
    const bool breakpoint = facts.Code == kBreakpoint;

    if (!facts.FirstChance) {
        action.ContinueStatus = DBG_CONTINUE;
        // A second-chance breakpoint is neither printed nor dumped; it only arms LastSecondChance
        // for BookkeepingAnswers.
        if (breakpoint) {
            state.RepeatCount = 0;
            state.LastSecondChance = true;
            state.Address = facts.Address;
            return action;
        }
        ResetBookkeeping(state);
        action.Print = true;
        action.Unhandled = true;
        action.Dump = true;
        return action;
    }

    // Not handled passes the exception on to the target's own handlers, so watching does not
    // change how it runs.
    action.ContinueStatus = DBG_EXCEPTION_NOT_HANDLED;
    if (breakpoint) {
        if (state.Address != 0 && facts.Address == state.Address) {
            state.RepeatCount += 1;
        } else {
            state.Address = facts.Address;
            state.RepeatCount = 1;
        }
    } else {
        state.Address = 0;
        state.RepeatCount = 0;
    }
    state.LastSecondChance = false;

    const bool managedReported =
        facts.ManagedAttached && (facts.Code == kComException || facts.Code == kClrException);
    // The count is 0 for other exceptions and 1 for a new breakpoint, so hits 2 to 11 of a streak
    // print nothing.
    action.Print = !managedReported && state.RepeatCount <= 1;
    action.Quiet = facts.ExceptionMode == 0;

    if (facts.ExceptionMode != 1) return action;
    if (breakpoint) {
        // Breakpoints bypass the filters, and repeats that print no line can still ask for a dump.
        action.Dump = !facts.IgnoreBreakpoints;
        return action;
    }
    if (facts.Code == kSingleStep || managedReported) return action;
    action.Dump = true;
    // Filtered is set only where Print is also true, so the name the filter text needs has been
    // looked up.
    action.Filtered = true;
    return action;
}

std::wstring GetExceptionName(HANDLE process, const EXCEPTION_RECORD& record) {
    std::wstring name = ExceptionCodeName(record.ExceptionCode);
    if (record.ExceptionCode != kCppException) return name;

    // The thrown object's type: throw information -> catchable-type array ->
    // first catchable type -> type descriptor, all offsets from the module base.
    if (record.NumberParameters < 4) return name;
    // Only 64-bit throws carry the module base as a fourth parameter; a 32-bit throw has three and
    // keeps the general name.
    const ULONG_PTR throwInfo = record.ExceptionInformation[2];
    const ULONG_PTR moduleBase = record.ExceptionInformation[3];
    if (throwInfo == 0 || moduleBase == 0) return name;

    DWORD arrayOffset = 0;
    DWORD typeOffset = 0;
    DWORD descriptorOffset = 0;
    if (!ReadTarget32(process, throwInfo + 12, arrayOffset)) return name;
    // Offset 4 skips the array's count. With base 0x140000000 and array offset 0x2000, the first
    // entry is read at 0x140002004.
    if (!ReadTarget32(process, moduleBase + arrayOffset + 4, typeOffset)) return name;
    if (!ReadTarget32(process, moduleBase + typeOffset + 4, descriptorOffset)) return name;

    char typeName[kTypeNameBytes + 1] = {};
    // The name follows two 8-byte pointers, hence 16. The buffer has one spare byte for the
    // terminator.
    const SIZE_T read = ReadTargetBounded(process, moduleBase + descriptorOffset + 16, typeName, kTypeNameBytes);
    if (read == 0) return name;
    typeName[read] = '\0';

    std::wstring decorated;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into wrong
    // wide characters.
    for (const char* c = typeName; *c != '\0'; ++c) decorated += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    return decorated;
}

// Code and name are joined without a separator: 0xE06D7363 with ".?AVfoo@@" gives
// "E06D7363.?AVfoo@@", which both "E06D7363*" and "*foo*" match.
std::wstring ExceptionFilterText(DWORD code, const wchar_t* name) {
    wchar_t hex[16];
    swprintf(hex, 16, L"%08X", code);
    std::wstring text = hex;
    if (name != nullptr) text += name;
    return text;
}

DWORD HandleExceptionEvent(const DEBUG_EVENT& event, MonitorConfiguration& config) {
    const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
    ExceptionFacts facts;
    facts.Code = record.ExceptionCode;
    facts.FirstChance = event.u.Exception.dwFirstChance != 0;
    facts.Address = reinterpret_cast<ULONG_PTR>(record.ExceptionAddress);
    facts.ExceptionMode = config.ExceptionMode;
    facts.IgnoreBreakpoints = config.IgnoreBreakpoints;
    facts.ManagedAttached = config.ManagedAttached;
    const ExceptionAction action = DecideException(ExceptionBookkeeping(), facts);

    std::wstring name;
    // The lookup may read target memory, so it is skipped when no line is printed.
    if (action.Print) name = GetExceptionName(g_TargetProcess, record);

    if (action.Unhandled) {
        // No more first-chance dumps, and the coming exit makes no second dump.
        config.ExceptionMode = 2;
        config.TerminationTrigger = false;
        pmwprintf(false, true, L"Unhandled: %08X%s\n", facts.Code, name.c_str());
    } else if (action.Print) {
        pmwprintf(action.Quiet, true, L"Exception: %08X%s\n", facts.Code, name.c_str());
    }

    bool dump = action.Dump;
    if (dump && action.Filtered) dump = MatchesFilters(config, ExceptionFilterText(facts.Code, name.c_str()).c_str());
    if (dump) {
        CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
        request->Unhandled = action.Unhandled;
        TriggerException(request, event.dwThreadId, facts.FirstChance, name.c_str(), facts.Code, nullptr, &record);
        Release(request);
    }
    return action.ContinueStatus;
}
