#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/stdout_capture.h"
#include "debugger/filters.h"
#include "dump/crash_site.h"
#include "dump/dump_request.h"
#include "dump/dump_trigger.h"
#include "dump/target_hold.h"
#include "platform/handles.h"
#include "run/configuration.h"
#include "run/target_state.h"

namespace {

// Each entry is base, size and name. The ranges leave gaps between them, which the tests use for
// addresses that belong to no module.
const std::vector<TargetModule> kModules = {
    {0x140000000ull, 0x21000, L"crash_site.exe"},
    {0x7FF812340000ull, 0x9000, L"crash_site_lib.dll"},
    {0x7FF8AA000000ull, 0x200000, L"kernelbase.dll"},
};

// Sets no code and no parameters, so texts made from these facts end after the thread.
CrashSiteFacts Present(const wchar_t* what, ULONG64 address, DWORD thread) {
    CrashSiteFacts facts;
    facts.Record = CrashRecord::Present;
    facts.What = what;
    facts.Address = address;
    facts.ThreadId = thread;
    return facts;
}

// The first parameter is the kind of access (0 read, 1 write, 8 execute) and the second the
// address that was touched, which is separate from the address of the faulting instruction.
// target32 narrows the printed addresses to eight digits.
CrashSiteFacts Violation(ULONG64 address, DWORD thread, ULONG64 access, ULONG64 target, bool target32 = false) {
    CrashSiteFacts facts = Present(L"C0000005.ACCESS_VIOLATION", address, thread);
    facts.Code = 0xC0000005;
    facts.NumberParameters = 2;
    facts.Parameters[0] = access;
    facts.Parameters[1] = target;
    facts.Target32 = target32;
    return facts;
}

// --- plain logic ---

TEST(CrashSiteModules, FileNameOfAPath) {
    // Both slash and backslash separate folders, and a path that ends in one has no file name
    // left.
    EXPECT_EQ(ModuleFileName(L"C:\\windows\\system32\\KERNEL32.dll"), L"KERNEL32.dll");
    EXPECT_EQ(ModuleFileName(L"Z:/work/targets/crash_site_lib.dll"), L"crash_site_lib.dll");
    EXPECT_EQ(ModuleFileName(L"plain.dll"), L"plain.dll");
    EXPECT_EQ(ModuleFileName(L"C:\\folder\\"), L"");
}

TEST(CrashSiteModules, RangeHoldsItsFirstByteButNotTheByteAfterIt) {
    // The first module spans 0x140000000 plus 0x21000, so 0x140020FFF is its last byte and
    // 0x140021000 is already outside. The extremes 0 and ~0 must miss as well.
    const struct {
        ULONG64 address;
        const wchar_t* module;  // null: none
    } cases[] = {
        {0x140000000ull, L"crash_site.exe"},
        {0x140020FFFull, L"crash_site.exe"},
        {0x140021000ull, nullptr},
        {0x13FFFFFFFull, nullptr},
        {0x7FF812341234ull, L"crash_site_lib.dll"},
        {0x7FF812349000ull, nullptr},
        {0, nullptr},
        {~0ull, nullptr},
    };
    for (const auto& c : cases) {
        const TargetModule* found = FindModule(kModules, c.address);
        if (c.module == nullptr) {
            EXPECT_EQ(found, nullptr) << std::hex << c.address;
        } else {
            ASSERT_NE(found, nullptr) << std::hex << c.address;
            EXPECT_EQ(found->Name, c.module) << std::hex << c.address;
        }
    }
    EXPECT_EQ(FindModule({}, 0x140000000ull), nullptr);
}

TEST(CrashSiteRecord, OnlyExceptionsAndCrashesCarryOne) {
    // A zeroed record stands for one that was never filled in. The address alone cannot tell it
    // apart, since a jump to null also has address 0; only its code is not zero.
    EXCEPTION_RECORD zero = {};
    EXCEPTION_RECORD violation = {};
    violation.ExceptionCode = 0xC0000005;
    violation.ExceptionAddress = reinterpret_cast<PVOID>(0x1000);
    EXCEPTION_RECORD jumpToNull = {};  // executing address 0: a real record at address 0
    jumpToNull.ExceptionCode = 0xC0000005;
    EXCEPTION_RECORD captured = {};
    captured.ExceptionCode = kCapturedContextCode;
    // An exception trigger takes any record it has, even a zeroed one. A post-mortem dump is
    // Unreadable when its record is zeroed or null, because a crash is known to have happened.
    // With neither flag set the answer is None, whatever the record holds.
    const struct {
        bool exceptionTrigger;
        bool postMortem;
        const EXCEPTION_RECORD* record;
        CrashRecord expected;
    } cases[] = {
        {true, false, &violation, CrashRecord::Present},
        {true, false, &zero, CrashRecord::Present},  // a trigger's record is what the event said
        {false, false, &captured, CrashRecord::None},  // a thread context of a trigger
        {false, false, nullptr, CrashRecord::None},    // a manual dump
        {true, false, nullptr, CrashRecord::None},
        {false, true, &violation, CrashRecord::Present},
        {false, true, &jumpToNull, CrashRecord::Present},
        {false, true, &zero, CrashRecord::Unreadable},
        {false, true, nullptr, CrashRecord::Unreadable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClassifyCrashRecord(c.exceptionTrigger, c.postMortem, c.record), c.expected)
            << c.exceptionTrigger << c.postMortem << (c.record ? c.record->ExceptionCode : 0);
    }
}

TEST(CrashSiteText, ModuleOffsetThreadAndAccess) {
    // Inside a module the text gives the offset from its base: 0x7FF812341234 less 0x7FF812340000
    // is 0x1234. Offsets and thread ids are not padded, while full addresses are, to sixteen
    // digits or to eight for a 32-bit target. An access kind other than 0, 1 or 8 is printed as
    // its number.
    const struct {
        CrashSiteFacts facts;
        const wchar_t* expected;
    } cases[] = {
        {Violation(0x7FF812341234ull, 0x1a4, 1, 0),
         L"C0000005.ACCESS_VIOLATION at crash_site_lib.dll+0x1234 (thread 0x1a4), write to 0x0000000000000000\n"},
        {Violation(0x140001000ull, 0x2c, 0, 0x1F0010ull),
         L"C0000005.ACCESS_VIOLATION at crash_site.exe+0x1000 (thread 0x2c), read from 0x00000000001f0010\n"},
        {Violation(0x140000000ull, 7, 1, 0x10),
         L"C0000005.ACCESS_VIOLATION at crash_site.exe+0x0 (thread 0x7), write to 0x0000000000000010\n"},
        // Executing memory that no module holds.
        {Violation(0x1F0000ull, 0x30, 8, 0x1F0000ull),
         L"C0000005.ACCESS_VIOLATION at 0x00000000001f0000 in unknown module (thread 0x30), "
         L"execute at 0x00000000001f0000\n"},
        {Violation(0x7FF812341234ull, 0x30, 3, 0x20),
         L"C0000005.ACCESS_VIOLATION at crash_site_lib.dll+0x1234 (thread 0x30), access of kind 3 at "
         L"0x0000000000000020\n"},
        // A 32-bit target's addresses are eight digits wide.
        {Violation(0x10001010ull, 0x5, 1, 0x10040ull, true),
         L"C0000005.ACCESS_VIOLATION at 0x10001010 in unknown module (thread 0x5), write to 0x00010040\n"},
        {Present(L"E0001234", 0x7FF8AA01F00Dull, 0x44),
         L"E0001234 at kernelbase.dll+0x1f00d (thread 0x44)\n"},
        {Present(L"E0434F4D.System.InvalidOperationException (\"Bad state\")", 0x7FF812340010ull, 0x9),
         L"E0434F4D.System.InvalidOperationException (\"Bad state\") at crash_site_lib.dll+0x10 (thread 0x9)\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ComposeCrashSiteText(c.facts, kModules), c.expected);

    // The access part needs both parameters and an access violation.
    CrashSiteFacts short_ = Violation(0x140001000ull, 1, 1, 0);
    // With one parameter the touched address is not known, so the whole access part is dropped
    // rather than printed in half.
    short_.NumberParameters = 1;
    EXPECT_EQ(ComposeCrashSiteText(short_, kModules), L"C0000005.ACCESS_VIOLATION at crash_site.exe+0x1000 (thread 0x1)\n");
    // Without a module list the address is not called unknown.
    CrashSiteFacts unlisted = Violation(0x140001000ull, 1, 1, 0);
    // Tells a list that could not be read from a list that has no match; the other cases keep the
    // default and say "in unknown module".
    unlisted.ModulesListed = false;
    EXPECT_EQ(ComposeCrashSiteText(unlisted, {}),
              L"C0000005.ACCESS_VIOLATION at 0x0000000140001000, whose module could not be looked up (thread 0x1), "
              L"write to 0x0000000000000000\n");
    // Both parameters are still set here, so it is the code alone that keeps the access part out.
    CrashSiteFacts inPage = Violation(0x140001000ull, 1, 1, 0);
    inPage.Code = 0xC0000006;
    inPage.What = L"C0000006.IN_PAGE_ERROR";
    EXPECT_EQ(ComposeCrashSiteText(inPage, kModules), L"C0000006.IN_PAGE_ERROR at crash_site.exe+0x1000 (thread 0x1)\n");
}

CrashSymbol Symbol(SymbolSource source, const wchar_t* function, ULONG64 displacement, const wchar_t* file = L"",
                   DWORD line = 0) {
    CrashSymbol symbol;
    symbol.Source = source;
    symbol.Function = function;
    symbol.Displacement = displacement;
    symbol.File = file;
    symbol.Line = line;
    return symbol;
}

TEST(CrashSiteText, FunctionAndLineWhereTheSymbolsTellThem) {
    const struct {
        CrashSiteFacts facts;
        CrashSymbol symbol;
        const wchar_t* expected;
    } cases[] = {
        {Violation(0x7FF812341234ull, 0x24, 1, 0), Symbol(SymbolSource::Debug, L"WriteThroughNull", 0x12, L"crash_site_lib.cpp", 41),
         L"C0000005.ACCESS_VIOLATION at crash_site_lib.dll!WriteThroughNull+0x12 (crash_site_lib.cpp:41) (thread 0x24), "
         L"write to 0x0000000000000000\n"},
        // Debug information without a line for the address: the function alone.
        {Violation(0x7FF812341234ull, 0x24, 0, 0xBAD0), Symbol(SymbolSource::Debug, L"ReadBack", 0x0),
         L"C0000005.ACCESS_VIOLATION at crash_site_lib.dll!ReadBack+0x0 (thread 0x24), read from 0x000000000000bad0\n"},
        {Present(L"E0001234", 0x7FF8AA01F00Dull, 0x44), Symbol(SymbolSource::Export, L"RaiseException", 0x1a0),
         L"E0001234 at kernelbase.dll!RaiseException+0x1a0 (export) (thread 0x44)\n"},
        // An export has no line, whatever the record says.
        {Present(L"E0001234", 0x7FF8AA01F00Dull, 0x44), Symbol(SymbolSource::Export, L"NearestExport", 0x8, L"x.cpp", 3),
         L"E0001234 at kernelbase.dll!NearestExport+0x8 (export) (thread 0x44)\n"},
        // Nothing from the symbols: module and offset, as without them.
        {Violation(0x7FF812341234ull, 0x24, 1, 0), Symbol(SymbolSource::None, L"Ignored", 0x1),
         L"C0000005.ACCESS_VIOLATION at crash_site_lib.dll+0x1234 (thread 0x24), write to 0x0000000000000000\n"},
        // No module holds the address: a symbol does not make one.
        {Violation(0x1F0000ull, 0x30, 8, 0x1F0000ull), Symbol(SymbolSource::Debug, L"Somewhere", 0x4, L"a.cpp", 9),
         L"C0000005.ACCESS_VIOLATION at 0x00000000001f0000 in unknown module (thread 0x30), "
         L"execute at 0x00000000001f0000\n"},
        {Violation(0x10001010ull, 0x5, 1, 0x10040ull, true), Symbol(SymbolSource::Debug, L"Far", 0x10, L"far.cpp", 7),
         L"C0000005.ACCESS_VIOLATION at 0x10001010 in unknown module (thread 0x5), write to 0x00010040\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ComposeCrashSiteText(c.facts, kModules, c.symbol), c.expected);
}

TEST(CrashSiteText, UnreadableRecordAndNoRecord) {
    CrashSiteFacts facts;
    EXPECT_EQ(ComposeCrashSiteText(facts, kModules), L"");
    facts.Record = CrashRecord::Unreadable;
    EXPECT_EQ(ComposeCrashSiteText(facts, kModules),
              L"the exception record could not be read, so the crash site is unknown\n");
    // The thread is named only once its id is set; with the default id the wording above leaves it
    // out.
    facts.ThreadId = 0x1a4;
    EXPECT_EQ(ComposeCrashSiteText(facts, kModules),
              L"the exception record of thread 0x1a4 could not be read, so the crash site is unknown\n");
}

// --- platform edge ---

__attribute__((noinline)) int KnownFunction(int value) { return value * 3 + 1; }

TEST(CrashSiteModules, OwnModuleListHoldsThisProgramAndKernel32) {
    // Listing the modules of a process on Windows takes both the query and the memory-read right.
    UniqueHandle self(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId()));
    ASSERT_TRUE(self.get() != nullptr);
    std::vector<TargetModule> modules;
    ASSERT_TRUE(ReadTargetModules(self.get(), modules));
    ASSERT_FALSE(modules.empty());
    // Starts with an old entry to show that a failed read empties the list instead of leaving
    // stale modules in it.
    std::vector<TargetModule> none = {kModules[0]};
    EXPECT_FALSE(ReadTargetModules(nullptr, none));
    EXPECT_TRUE(none.empty());

    // A module handle is the address the module is loaded at, so it can be compared with Base
    // directly.
    const ULONG64 exe = reinterpret_cast<ULONG_PTR>(GetModuleHandleW(nullptr));
    // The function is kept from being inlined and lies in the executable, so its address must lead
    // back to this program.
    const ULONG64 function = reinterpret_cast<ULONG_PTR>(&KnownFunction);
    const TargetModule* found = FindModule(modules, function);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Base, exe);
    // Bound to the file name of the test program; the trigger test below expects the same name.
    EXPECT_EQ(found->Name, L"unit_dump.exe");

    const ULONG64 kernel32 = reinterpret_cast<ULONG_PTR>(GetModuleHandleW(L"kernel32.dll"));
    // This needs an export whose code lies in kernel32 itself, as GetProcAddress resolves a
    // forwarded one to an address in another module.
    found = FindModule(modules, reinterpret_cast<ULONG_PTR>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                                                            "GetTickCount")));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Base, kernel32);
    // Compared without regard to case, since the loader may report the name in capitals.
    EXPECT_EQ(_wcsicmp(found->Name.c_str(), L"kernel32.dll"), 0) << found->Name;
}

// Requests the dump limit refuses quietly, against this process as target.
class CrashSiteRequest : public ::testing::Test {
protected:
    void SetUp() override {
        InitializeConfiguration(config);
        config.DumpLimit = 0;
        request = new CCorvaneWriteDump(config);
        // The number shows up in the printed line as "Dump 3 exception:".
        request->DumpNumber = 3;
        // Saved before it is overwritten, so that TearDown can give later tests the value they
        // started with.
        savedProcess = g_TargetProcess;
        g_TargetProcess = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    }
    void TearDown() override {
        Release(request);
        // OpenProcess reports failure as null, while INVALID_HANDLE_VALUE is the other value used
        // here for no process; neither may be closed.
        if (g_TargetProcess != nullptr && g_TargetProcess != INVALID_HANDLE_VALUE) CloseHandle(g_TargetProcess);
        g_TargetProcess = savedProcess;
    }

    MonitorConfiguration config;
    CCorvaneWriteDump* request = nullptr;
    HANDLE savedProcess = INVALID_HANDLE_VALUE;
};

// Writes the digits without prefix or padding, as offsets appear in the text. Sixteen digits at
// most, so the buffer always has room for the terminator.
std::wstring Hex(ULONG64 value) {
    wchar_t text[32];
    _snwprintf(text, 32, L"%I64x", value);
    return text;
}

TEST_F(CrashSiteRequest, ExceptionTriggerNamesTheSiteOnceAfterItsFirstFile) {
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = 0xC0000005;
    record.ExceptionAddress = reinterpret_cast<PVOID>(&KnownFunction);
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = 1;
    record.ExceptionInformation[1] = 0x10;
    TriggerException(request, 0x1a4, false, L".ACCESS_VIOLATION", record.ExceptionCode, nullptr, &record);

    PrepareCrashSite(request);
    const ULONG64 offset = reinterpret_cast<ULONG_PTR>(&KnownFunction) - reinterpret_cast<ULONG_PTR>(GetModuleHandleW(nullptr));
    const std::wstring expected = L"C0000005.ACCESS_VIOLATION at unit_dump.exe+0x" + Hex(offset) +
                                  L" (thread 0x1a4), write to 0x0000000000000010\n";
    EXPECT_EQ(request->CrashSite.Text, expected);

    StdoutCapture capture;
    PrintCrashSite(request);
    PrintCrashSite(request);  // a later file of the same dump
    const std::wstring out = capture.Finish();
    const size_t at = out.find(L"]Dump 3 exception: " + expected);
    EXPECT_NE(at, std::wstring::npos) << out;
    EXPECT_EQ(out.find(L"Dump 3 exception:", at + 2), std::wstring::npos) << out;
}

TEST_F(CrashSiteRequest, NameFromTheCodeWhenTheTriggerHadNoneAndTheManagedText) {
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = 0xE0001234;
    record.ExceptionAddress = reinterpret_cast<PVOID>(0x10);  // no module there
    TriggerException(request, 0x20, true, L"", record.ExceptionCode, nullptr, &record);
    PrepareCrashSite(request);
    EXPECT_EQ(request->CrashSite.Text, L"E0001234 at 0x0000000000000010 in unknown module (thread 0x20)\n");

    record.ExceptionCode = 0xC0000094;
    TriggerException(request, 0x20, true, nullptr, record.ExceptionCode, nullptr, &record);
    PrepareCrashSite(request);
    EXPECT_EQ(request->CrashSite.Text, L"C0000094.INT_DIVIDE_BY_ZERO at 0x0000000000000010 in unknown module (thread 0x20)\n");

    request->ExceptionText = L"E0434F4D.System.InvalidOperationException (\"Bad state\")";
    PrepareCrashSite(request);
    EXPECT_EQ(request->CrashSite.Text,
              L"E0434F4D.System.InvalidOperationException (\"Bad state\") at 0x0000000000000010 in unknown module "
              L"(thread 0x20)\n");
}

TEST_F(CrashSiteRequest, DumpsWithoutAnExceptionRecordSayNothing) {
    TriggerManual(request);
    PrepareCrashSite(request);
    EXPECT_EQ(request->CrashSite.Text, L"");
    TriggerCpu(request, false, false, GetCurrentThreadId(), 90, 80, 1);  // a captured thread context
    PrepareCrashSite(request);
    EXPECT_EQ(request->CrashSite.Text, L"");

    StdoutCapture capture;
    PrintCrashSite(request);
    EXPECT_EQ(capture.Finish(), L"");
}

TEST_F(CrashSiteRequest, CrashWhoseRecordCouldNotBeReadSaysSo) {
    request->Stop = TargetStop::Crashed;
    request->ExceptionInfo = NewExceptionInfo(0x1a4);  // the record left zero
    PrepareCrashSite(request);
    EXPECT_EQ(request->CrashSite.Text, L"the exception record of thread 0x1a4 could not be read, so the crash site is unknown\n");

    FreeExceptionInfo(request);
    PrepareCrashSite(request);
    EXPECT_EQ(request->CrashSite.Text, L"the exception record could not be read, so the crash site is unknown\n");
}

}  // namespace
