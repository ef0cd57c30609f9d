// Exception events: names, filter text, the thrown C++ type read from a
// target (our own process here), the initial and repeated breakpoint
// bookkeeping and what each exception prints, dumps and continues with.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "debugger/exceptions.h"
#include "dump/exception_code_name.h"

namespace {

// The bookkeeping tests use a breakpoint as the code that gets counted or swallowed, and an access
// violation as an ordinary exception that is reported and breaks a run of breakpoint hits.
constexpr DWORD kBreakpoint = 0x80000003;
constexpr DWORD kAccessViolation = 0xC0000005;

TEST(ExceptionNames, Table) {
    struct Case {
        DWORD code;
        const wchar_t* name;
    };
    // The last four rows have no name and must give an empty string, not null, because
    // EXPECT_STREQ treats the two as different. 0xC0000007 lies between two named codes, so a
    // lookup by range instead of by exact value would fail here.
    const Case cases[] = {
        {0x80000001, L".GUARD_PAGE"},
        {0x80000002, L".DATATYPE_MISALIGNMENT"},
        {0x80000003, L".BREAKPOINT"},
        {0x80000004, L".SINGLE_STEP"},
        {0xC0000005, L".ACCESS_VIOLATION"},
        {0xC0000006, L".IN_PAGE_ERROR"},
        {0xC0000008, L".INVALID_HANDLE"},
        {0xC000001D, L".ILLEGAL_INSTRUCTION"},
        {0xC0000025, L".NONCONTINUABLE_EXCEPTION"},
        {0xC0000026, L".INVALID_DISPOSITION"},
        {0xC000008C, L".ARRAY_BOUNDS_EXCEEDED"},
        {0xC000008D, L".FLOAT_DENORMAL_OPERAND"},
        {0xC000008E, L".FLOAT_DIVIDE_BY_ZERO"},
        {0xC000008F, L".FLOAT_INEXACT_RESULT"},
        {0xC0000090, L".FLOAT_INVALID_OPERATION"},
        {0xC0000091, L".FLOAT_OVERFLOW"},
        {0xC0000092, L".FLOAT_STACK_CHECK"},
        {0xC0000093, L".FLOAT_UNDERFLOW"},
        {0xC0000094, L".INT_DIVIDE_BY_ZERO"},
        {0xC0000095, L".INT_OVERFLOW"},
        {0xC0000096, L".PRIV_INSTRUCTION"},
        {0xC00000FD, L".STACK_OVERFLOW"},
        {0xE0434352, L".CLR"},
        {0xE0434F4D, L".COM"},
        {0xE0434F4E, L".CON"},
        {0xE06D7363, L".msc"},
        {0xE0000001, L""},
        {0x20474343, L""},
        {0x00000000, L""},
        {0xC0000007, L""},
    };
    // EXPECT_STREQ compares the characters, not the pointers. A failing row is identified by its
    // code in hex, since the loop itself gives no other clue.
    for (const Case& c : cases) EXPECT_STREQ(ExceptionCodeName(c.code), c.name) << std::hex << c.code;
}

TEST(ExceptionNames, FilterText) {
    // The code is written as eight upper-case hex digits, padded with zeros, and the name follows
    // with its own leading dot and no separator. So 0xabcdef with L".x" becomes 00ABCDEF.x, and a
    // null name gives the same result as an empty one: the digits alone.
    EXPECT_EQ(ExceptionFilterText(0xC0000005, L".ACCESS_VIOLATION"), L"C0000005.ACCESS_VIOLATION");
    EXPECT_EQ(ExceptionFilterText(0x1, L""), L"00000001");
    EXPECT_EQ(ExceptionFilterText(0xE06D7363, nullptr), L"E06D7363");
    EXPECT_EQ(ExceptionFilterText(0xabcdef, L".x"), L"00ABCDEF.x");
}

// The layout the C++ runtime uses for a thrown object's type, every link a
// 32-bit offset from the module base.
struct FakeThrowLayout {
    // The fields pack without padding, so the byte offsets are 0 for ThrowInfo, 16 for
    // CatchableArray, 24 for CatchableType, 32 for Descriptor and 48 for Name. Changing a field's
    // size or order moves the links and the distance from descriptor to name.
    DWORD ThrowInfo[4];          // +12: catchable-type array
    DWORD CatchableArray[2];     // count, first catchable type
    DWORD CatchableType[2];      // properties, type descriptor
    // Two 64-bit slots stand in for two pointers, which puts Name exactly 16 bytes after the
    // descriptor as in a 64-bit process.
    ULONG64 Descriptor[2];       // vftable, spare
    char Name[64];               // +16 from the descriptor
};

// Slot 2 carries the throw information and slot 3 the module base that the 32-bit offsets are
// added to. Slot 1, the thrown object, is not a usable pointer, so the type name has to be found
// without reading the object. All four slots are filled even when the parameter count is lower, so
// a test passing 3 checks that the count itself is respected.
EXCEPTION_RECORD CppRecord(const void* throwInfo, const void* base, DWORD parameters = 4) {
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = 0xE06D7363;
    record.NumberParameters = parameters;
    record.ExceptionInformation[0] = 0x19930520;
    record.ExceptionInformation[1] = 0x1234;
    record.ExceptionInformation[2] = reinterpret_cast<ULONG_PTR>(throwInfo);
    record.ExceptionInformation[3] = reinterpret_cast<ULONG_PTR>(base);
    return record;
}

// Links the chain in the order a reader follows it: throw information, array, catchable type,
// descriptor, name. With the layout at its own base the offsets stored are 16, 24 and 32. The name
// must fit 64 characters including its terminator, because strcpy does not check.
void FillLayout(FakeThrowLayout& layout, const char* name) {
    memset(&layout, 0, sizeof(layout));
    // Offsets are measured from the start of the layout, so the record has to pass that same
    // address as the module base for the links to resolve.
    const auto offset = [&](const void* field) {
        return static_cast<DWORD>(reinterpret_cast<const char*>(field) - reinterpret_cast<const char*>(&layout));
    };
    layout.ThrowInfo[3] = offset(layout.CatchableArray);
    layout.CatchableArray[0] = 1;
    layout.CatchableArray[1] = offset(layout.CatchableType);
    layout.CatchableType[1] = offset(layout.Descriptor);
    strcpy(layout.Name, name);
}

TEST(ExceptionNames, ThrownTypeReadFromTarget) {
    FakeThrowLayout layout;
    FillLayout(layout, ".?AVruntime_error@std@@");
    // The layout doubles as its own module, hence the same address twice. The decorated name comes
    // back unchanged, including its leading dot, and takes the place of .msc.
    EXPECT_EQ(GetExceptionName(GetCurrentProcess(), CppRecord(&layout, &layout)), L".?AVruntime_error@std@@");
}

TEST(ExceptionNames, ThrownTypeUnreadableStaysMsc) {
    FakeThrowLayout layout;
    FillLayout(layout, ".?AVbad@@");
    // Each of these four records breaks the walk at its start: too few parameters, no throw
    // information, no base, and an address in the low range that Windows keeps unmapped. The
    // result falls back to the plain name for the code instead of an empty string.
    EXPECT_EQ(GetExceptionName(GetCurrentProcess(), CppRecord(&layout, &layout, 3)), L".msc");
    EXPECT_EQ(GetExceptionName(GetCurrentProcess(), CppRecord(nullptr, &layout)), L".msc");
    EXPECT_EQ(GetExceptionName(GetCurrentProcess(), CppRecord(&layout, nullptr)), L".msc");
    EXPECT_EQ(GetExceptionName(GetCurrentProcess(), CppRecord(reinterpret_cast<void*>(0x10), &layout)), L".msc");
    // A broken link: the catchable-type array points far outside.
    layout.ThrowInfo[3] = 0x7FFFFFF0;
    // The throw information itself is still readable here, so this reaches a failure on a later
    // link, at base + 0x7FFFFFF0, rather than on the first read.
    EXPECT_EQ(GetExceptionName(GetCurrentProcess(), CppRecord(&layout, &layout)), L".msc");
}

TEST(ExceptionNames, ThrownTypeNameJustBeforeAnUnreadablePage) {
    // The name ends a few bytes before a page that cannot be read.
    char* pages = static_cast<char*>(VirtualAlloc(nullptr, 0x2000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    // An ASSERT ends the test at once, which matters because the following lines write through
    // this pointer.
    ASSERT_NE(pages, nullptr);
    DWORD old = 0;
    // A read that crosses into the second page fails, so fetching the name in one fixed-size block
    // would lose it. The reader has to manage with the bytes up to the page boundary.
    ASSERT_TRUE(VirtualProtect(pages + 0x1000, 0x1000, PAGE_NOACCESS, &old));
    FakeThrowLayout* layout = reinterpret_cast<FakeThrowLayout*>(pages);
    FillLayout(*layout, "x");
    const char name[] = ".?AVedge@@";
    // sizeof counts the terminator, so the 11 bytes start at offset 0xFF5 and the terminator is
    // the last readable byte, at 0xFFF.
    char* nameAt = pages + 0x1000 - sizeof(name);
    memcpy(nameAt, name, sizeof(name));
    // The link holds the descriptor's offset, 16 bytes before the name: 0xFF5 - 0x10 = 0xFE5. This
    // replaces the descriptor link set by FillLayout, so the short name "x" is never reached.
    layout->CatchableType[1] = static_cast<DWORD>(nameAt - 16 - pages);
    EXPECT_EQ(GetExceptionName(GetCurrentProcess(), CppRecord(layout, pages)), L".?AVedge@@");
    // MEM_RELEASE requires a size of 0 and frees the whole reservation, including the protected
    // page.
    VirtualFree(pages, 0, MEM_RELEASE);
}

TEST(ExceptionNames, OtherCodesNeedNoTarget) {
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = kAccessViolation;
    // The null process handle shows that a code with a fixed name is resolved without reading the
    // target's memory.
    EXPECT_EQ(GetExceptionName(nullptr, record), L".ACCESS_VIOLATION");
}

// --- bookkeeping ---

DEBUG_EVENT ExceptionEvent(DWORD code, bool firstChance, ULONG_PTR address) {
    // Zeroing the event leaves the parameter count at 0 and the flags clear. The process and
    // thread ids are arbitrary, as no debuggee is attached.
    DEBUG_EVENT event = {};
    event.dwDebugEventCode = EXCEPTION_DEBUG_EVENT;
    event.dwProcessId = 1;
    event.dwThreadId = 2;
    event.u.Exception.dwFirstChance = firstChance ? 1 : 0;
    event.u.Exception.ExceptionRecord.ExceptionCode = code;
    event.u.Exception.ExceptionRecord.ExceptionAddress = reinterpret_cast<PVOID>(address);
    return event;
}

// The union stays zeroed, so such an event suits only code that looks at the event code and not at
// its details.
DEBUG_EVENT OtherEvent(DWORD code) {
    DEBUG_EVENT event = {};
    event.dwDebugEventCode = code;
    return event;
}

// The action carries a decision only when answered is false and the event was an exception. In
// other cases it holds its initial values, so a test has to check answered before it can read
// anything into an unset Print or Dump.
struct Outcome {
    bool answered;  // continued at once by the bookkeeping
    ExceptionAction action;
};

// What HandleDebugEvent does with one exception event: the bookkeeping,
// then (unless it answered) the decision.
Outcome Step(BreakpointBookkeeping& state, const DEBUG_EVENT& event, int mode = 1, bool ignoreBreakpoints = true,
            bool managed = false) {
    Outcome outcome{};
    // This comes first because an event the bookkeeping answers gets no decision. Non-exception
    // events are passed in as well, since they interrupt a run of breakpoint hits.
    outcome.answered = BookkeepingAnswers(state, event);
    if (outcome.answered || event.dwDebugEventCode != EXCEPTION_DEBUG_EVENT) return outcome;
    ExceptionFacts facts;
    facts.Code = event.u.Exception.ExceptionRecord.ExceptionCode;
    facts.FirstChance = event.u.Exception.dwFirstChance != 0;
    facts.Address = reinterpret_cast<ULONG_PTR>(event.u.Exception.ExceptionRecord.ExceptionAddress);
    facts.ExceptionMode = mode;
    facts.IgnoreBreakpoints = ignoreBreakpoints;
    facts.ManagedAttached = managed;
    // The decision receives the same state object, which it can also change: an unhandled
    // exception clears the remembered address and count.
    outcome.action = DecideException(state, facts);
    return outcome;
}

TEST(BreakpointBookkeeping, InitialBreakpointIsSwallowedOnceEvenWithDashB) {
    BreakpointBookkeeping state;
    // A new state starts with InitialPending set. The final false turns off ignoring of
    // breakpoints, as -b does, and the hit is still swallowed.
    Outcome first = Step(state, ExceptionEvent(kBreakpoint, true, 0x1000), 1, false);
    EXPECT_TRUE(first.answered);
    EXPECT_FALSE(state.InitialPending);
    // A different address rules out the repeat count as an influence, so this hit is reported as a
    // normal first-chance breakpoint.
    Outcome second = Step(state, ExceptionEvent(kBreakpoint, true, 0x2000), 1, false);
    EXPECT_FALSE(second.answered);
    EXPECT_TRUE(second.action.Print);
    EXPECT_TRUE(second.action.Dump);
    EXPECT_FALSE(second.action.Filtered);
    // The breakpoint is handed back to the debuggee as not handled, so its own handlers get to see
    // it.
    EXPECT_EQ(second.action.ContinueStatus, static_cast<DWORD>(DBG_EXCEPTION_NOT_HANDLED));
}

TEST(BreakpointBookkeeping, EventsBeforeTheInitialBreakpointAreHandledNormally) {
    BreakpointBookkeeping state;
    EXPECT_FALSE(Step(state, OtherEvent(LOAD_DLL_DEBUG_EVENT)).answered);
    Outcome av = Step(state, ExceptionEvent(kAccessViolation, true, 0x3000));
    EXPECT_FALSE(av.answered);
    EXPECT_TRUE(av.action.Dump);
    // Only a first-chance breakpoint uses up the pending flag. Module loads, other exceptions and
    // second-chance breakpoints leave it set, however many come before.
    EXPECT_TRUE(state.InitialPending);
    // A second-chance breakpoint is not the loader's breakpoint either.
    Outcome secondChance = Step(state, ExceptionEvent(kBreakpoint, false, 0x4000));
    EXPECT_FALSE(secondChance.answered);
    EXPECT_TRUE(state.InitialPending);
    EXPECT_TRUE(Step(state, ExceptionEvent(kBreakpoint, true, 0x5000)).answered);
    EXPECT_FALSE(state.InitialPending);
}

TEST(BreakpointBookkeeping, TwelveConsecutiveHitsOfOneAddress) {
    BreakpointBookkeeping state;
    // Without this the first hit would be taken as the initial breakpoint and the count would be
    // off by one.
    state.InitialPending = false;
    for (int hit = 1; hit <= 12; ++hit) {
        Outcome o = Step(state, ExceptionEvent(kBreakpoint, true, 0x7000), 1, false);
        if (hit == 12) {
            EXPECT_TRUE(o.answered) << hit;
        } else {
            EXPECT_FALSE(o.answered) << hit;
            // Hits 1 to 11 all reach the decision, but only the first prints a line.
            EXPECT_EQ(o.action.Print, hit == 1) << hit;
            // Breakpoints dump with -b whether or not their line is printed.
            EXPECT_TRUE(o.action.Dump) << hit;
            EXPECT_EQ(state.RepeatCount, hit);
        }
    }
    // The twelfth hit clears the count yet keeps the address, so the next hit is recognised by its
    // count of zero and not by a new address.
    EXPECT_EQ(state.RepeatCount, 0);
    EXPECT_EQ(state.Address, 0x7000u);
    // The thirteenth hit starts a fresh count at the same address.
    Outcome next = Step(state, ExceptionEvent(kBreakpoint, true, 0x7000));
    EXPECT_FALSE(next.answered);
    EXPECT_TRUE(next.action.Print);
}

TEST(BreakpointBookkeeping, PauseOrOtherEventStartsTheCountAfresh) {
    BreakpointBookkeeping state;
    state.InitialPending = false;
    EXPECT_TRUE(Step(state, ExceptionEvent(kBreakpoint, true, 0x7000)).action.Print);
    EXPECT_FALSE(Step(state, ExceptionEvent(kBreakpoint, true, 0x7000)).action.Print);
    ResetBookkeeping(state);  // a 200 ms wait without an event
    EXPECT_TRUE(Step(state, ExceptionEvent(kBreakpoint, true, 0x7000)).action.Print);
    EXPECT_FALSE(Step(state, ExceptionEvent(kBreakpoint, true, 0x7000)).action.Print);
    // The outcome is ignored; the step is there for its effect on the count.
    Step(state, OtherEvent(CREATE_THREAD_DEBUG_EVENT));
    EXPECT_TRUE(Step(state, ExceptionEvent(kBreakpoint, true, 0x7000)).action.Print);
    // Another exception in between also resets.
    Step(state, ExceptionEvent(kAccessViolation, true, 0x9000));
    EXPECT_TRUE(Step(state, ExceptionEvent(kBreakpoint, true, 0x7000)).action.Print);
    // And so does a breakpoint elsewhere.
    EXPECT_TRUE(Step(state, ExceptionEvent(kBreakpoint, true, 0x7100)).action.Print);
}

TEST(BreakpointBookkeeping, SecondChanceBreakpointSwallowsTheNextHitOnce) {
    BreakpointBookkeeping state;
    state.InitialPending = false;
    // A second-chance breakpoint prints and dumps nothing even with -b, and continues as handled.
    // What it leaves behind is the LastSecondChance flag.
    Outcome second = Step(state, ExceptionEvent(kBreakpoint, false, 0x8000), 1, false);
    EXPECT_FALSE(second.answered);
    EXPECT_FALSE(second.action.Print);
    EXPECT_FALSE(second.action.Dump);
    EXPECT_EQ(second.action.ContinueStatus, static_cast<DWORD>(DBG_CONTINUE));
    EXPECT_TRUE(state.LastSecondChance);
    // The flag, not the repeat count, answers this hit, which is only the second at the address.
    // It works once: the hit after it is printed as the first of a new run.
    EXPECT_TRUE(Step(state, ExceptionEvent(kBreakpoint, true, 0x8000), 1, false).answered);
    EXPECT_EQ(state.Address, 0x8000u);
    Outcome after = Step(state, ExceptionEvent(kBreakpoint, true, 0x8000), 1, false);
    EXPECT_FALSE(after.answered);
    EXPECT_TRUE(after.action.Print);
    // Also a second-chance hit at the remembered address is swallowed once.
    Step(state, ExceptionEvent(kBreakpoint, false, 0x8800));
    EXPECT_TRUE(Step(state, ExceptionEvent(kBreakpoint, false, 0x8800)).answered);
}

// --- decisions ---

struct DecisionCase {
    const char* what;
    DWORD code;
    bool firstChance;
    // As the row labels show, 0 goes with -l or -t, 1 with -e 1 and 2 with -e alone. First-chance
    // dumps occur only in mode 1.
    int mode;
    bool ignoreBreakpoints;
    bool managed;
    bool print;
    bool quiet;
    bool dump;
    // Set in the table for first-chance dumps of ordinary exceptions. Dumps of unhandled
    // exceptions and of breakpoints under -b leave it clear.
    bool filtered;
    bool unhandled;
    DWORD status;
};

TEST(ExceptionDecision, Table) {
    const DWORD nh = DBG_EXCEPTION_NOT_HANDLED;
    const DWORD c = DBG_CONTINUE;
    // The status follows the chance in each row: first chance gives not handled, second chance
    // gives continue. Managed attachment silences the COM and CLR codes entirely, while the same
    // codes in a native-only run print and dump like an access violation.
    const DecisionCase cases[] = {
        {"-e first chance AV: line only", kAccessViolation, true, 2, true, false, true, false, false, false, false, nh},
        {"-l/-t first chance AV: quiet line", kAccessViolation, true, 0, true, false, true, true, false, false, false, nh},
        {"-e 1 first chance AV: filtered dump", kAccessViolation, true, 1, true, false, true, false, true, true, false, nh},
        {"-e 1 breakpoint: line, no dump", kBreakpoint, true, 1, true, false, true, false, false, false, false, nh},
        {"-e 1 -b breakpoint: unfiltered dump", kBreakpoint, true, 1, false, false, true, false, true, false, false, nh},
        {"-e -b breakpoint: no first chance dumps", kBreakpoint, true, 2, false, false, true, false, false, false, false, nh},
        {"-e 1 single step: never dumps", 0x80000004, true, 1, false, false, true, false, false, false, false, nh},
        {"-e 1 COM exception, managed attached", 0xE0434F4D, true, 1, true, true, false, false, false, false, false, nh},
        {"-e 1 COM exception, native only", 0xE0434F4D, true, 1, true, false, true, false, true, true, false, nh},
        {"-e 1 CLR exception, managed attached", 0xE0434352, true, 1, true, true, false, false, false, false, false, nh},
        {"-e 1 CLR exception, native only", 0xE0434352, true, 1, true, false, true, false, true, true, false, nh},
        {"-e unhandled AV", kAccessViolation, false, 2, true, false, true, false, true, false, true, c},
        {"-e 1 unhandled AV", kAccessViolation, false, 1, true, false, true, false, true, false, true, c},
        {"-t unhandled custom code", 0xE0000001, false, 0, true, false, true, false, true, false, true, c},
        {"second chance breakpoint", kBreakpoint, false, 1, false, false, false, false, false, false, false, c},
    };
    for (const DecisionCase& d : cases) {
        // A fresh state per row keeps one row's address and count from suppressing the next row's
        // line.
        BreakpointBookkeeping state;
        state.InitialPending = false;
        ExceptionFacts facts;
        facts.Code = d.code;
        facts.FirstChance = d.firstChance;
        facts.Address = 0x1234;
        facts.ExceptionMode = d.mode;
        facts.IgnoreBreakpoints = d.ignoreBreakpoints;
        facts.ManagedAttached = d.managed;
        const ExceptionAction a = DecideException(state, facts);
        EXPECT_EQ(a.Print, d.print) << d.what;
        // Quiet describes how a line is printed, so it is compared only when there is a line.
        if (d.print) {
            EXPECT_EQ(a.Quiet, d.quiet) << d.what;
        }
        EXPECT_EQ(a.Dump, d.dump) << d.what;
        EXPECT_EQ(a.Filtered, d.filtered) << d.what;
        EXPECT_EQ(a.Unhandled, d.unhandled) << d.what;
        EXPECT_EQ(a.ContinueStatus, d.status) << d.what;
    }
}

TEST(ExceptionDecision, UnhandledResetsTheBookkeeping) {
    BreakpointBookkeeping state;
    state.InitialPending = false;
    // Address and count start nonzero so that clearing them is visible. The return value is
    // dropped, because only the side effect on the state is tested here.
    state.Address = 0x5000;
    state.RepeatCount = 4;
    ExceptionFacts facts;
    facts.Code = kAccessViolation;
    facts.FirstChance = false;
    facts.ExceptionMode = 1;
    DecideException(state, facts);
    EXPECT_EQ(state.Address, 0u);
    EXPECT_EQ(state.RepeatCount, 0);
}

}  // namespace
