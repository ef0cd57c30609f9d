#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump/crash_symbols.h"
#include "dump/debug_help.h"

namespace {

// --- plain logic ---

TEST(CrashSymbolSearchPath, OperatorsPathsThenTheModulesFolder) {
    const struct {
        const wchar_t* symbolPath;
        const wchar_t* altPath;
        const wchar_t* module;
        const wchar_t* expected;
    } cases[] = {
        {L"srv*C:\\cache*https://symbols.example", L"D:\\alt", L"C:\\app\\bin\\lib.dll",
         L"srv*C:\\cache*https://symbols.example;D:\\alt;C:\\app\\bin"},
        {L"", L"", L"C:\\app\\bin\\lib.dll", L"C:\\app\\bin"},
        {L"C:\\symbols", L"", L"C:\\app\\lib.dll", L"C:\\symbols;C:\\app"},
        {L"", L"D:\\alt", L"Z:\\tmp\\target.exe", L"D:\\alt;Z:\\tmp"},
        // A module in a drive's root keeps the root's backslash.
        {L"", L"", L"C:\\lib.dll", L"C:\\"},
        // A path without a folder adds nothing.
        {L"C:\\symbols", L"", L"lib.dll", L"C:\\symbols"},
        {L"", L"", L"", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ComposeSymbolSearchPath(c.symbolPath, c.altPath, c.module), c.expected) << c.module;
}

TEST(CrashSymbolAnswers, ExportsDebugInformationAndNothing) {
    SymbolAnswers debug;
    debug.Found = true;
    debug.Name = L"WriteThroughNull";
    debug.Displacement = 0x12;
    debug.ModuleTypeKnown = true;
    debug.ModuleType = SymDia;
    debug.LineFound = true;
    debug.FilePath = L"Z:\\work\\src\\crash_site_lib.cpp";
    debug.Line = 41;

    CrashSymbol symbol = InterpretSymbolAnswers(debug);
    EXPECT_EQ(symbol.Source, SymbolSource::Debug);
    EXPECT_EQ(symbol.Function, L"WriteThroughNull");
    EXPECT_EQ(symbol.Displacement, 0x12u);
    EXPECT_EQ(symbol.File, L"crash_site_lib.cpp");
    EXPECT_EQ(symbol.Line, 41u);

    // Paths as the debug information holds them, with either separator.
    SymbolAnswers unixPath = debug;
    unixPath.FilePath = L"/work/src/crash_site.cpp";
    EXPECT_EQ(InterpretSymbolAnswers(unixPath).File, L"crash_site.cpp");

    // A function without a line for the address, with line 0, or with no file.
    SymbolAnswers noLine = debug;
    noLine.LineFound = false;
    SymbolAnswers lineZero = debug;
    lineZero.Line = 0;
    SymbolAnswers noFile = debug;
    noFile.FilePath.clear();
    for (const SymbolAnswers& answers : {noLine, lineZero, noFile}) {
        const CrashSymbol without = InterpretSymbolAnswers(answers);
        EXPECT_EQ(without.Source, SymbolSource::Debug);
        EXPECT_EQ(without.Function, L"WriteThroughNull");
        EXPECT_EQ(without.File, L"");
        EXPECT_EQ(without.Line, 0u);
    }

    // The symbol's own flag, or a module of which the library has only the
    // exports: an export, and no line with it.
    SymbolAnswers flagged = debug;
    flagged.Flags = SYMFLAG_EXPORT;
    SymbolAnswers exportsOnly = debug;
    exportsOnly.ModuleType = SymExport;
    for (const SymbolAnswers& answers : {flagged, exportsOnly}) {
        const CrashSymbol exported = InterpretSymbolAnswers(answers);
        EXPECT_EQ(exported.Source, SymbolSource::Export);
        EXPECT_EQ(exported.Function, L"WriteThroughNull");
        EXPECT_EQ(exported.Displacement, 0x12u);
        EXPECT_EQ(exported.File, L"");
        EXPECT_EQ(exported.Line, 0u);
    }
    // A module type that was not asked for is not taken for SymNone's value.
    SymbolAnswers unknownType = debug;
    unknownType.ModuleTypeKnown = false;
    unknownType.ModuleType = SymExport;
    EXPECT_EQ(InterpretSymbolAnswers(unknownType).Source, SymbolSource::Debug);

    // Nothing found, or a nameless symbol: nothing.
    SymbolAnswers notFound = debug;
    notFound.Found = false;
    SymbolAnswers nameless = debug;
    nameless.Name.clear();
    EXPECT_EQ(InterpretSymbolAnswers(notFound).Source, SymbolSource::None);
    EXPECT_EQ(InterpretSymbolAnswers(nameless).Source, SymbolSource::None);
}

// --- the gate between symbol calls and dump writes ---

TEST(DebugHelpGate, SymbolCallsWaitForWritesAndForEachOther) {
    BeginDumpWrite();
    EXPECT_FALSE(BeginSymbolCall(0)) << "a write is in progress";
    BeginDumpWrite();
    EndDumpWrite();
    EXPECT_FALSE(BeginSymbolCall(0)) << "one write is still in progress";
    EndDumpWrite();

    ASSERT_TRUE(BeginSymbolCall(0));
    EXPECT_FALSE(BeginSymbolCall(0)) << "a symbol call is in progress";
    EndSymbolCall();
    ASSERT_TRUE(BeginSymbolCall(0));
    EndSymbolCall();
}

// --- the lookup, against stand-in entry points ---

// What the stand-in library was asked and does. One lookup at a time.
struct StandIn {
    std::wstring SearchPath;
    std::wstring Image;
    DWORD64 Base = 0;
    DWORD Size = 0;
    DWORD64 Address = 0;
    int Cleanups = 0;
    int Lookups = 0;
    bool FailInitialize = false;
    bool ExportOnly = false;
    HANDLE LoadMayEnd = nullptr;   // the load waits for it (manual-reset event)
    HANDLE LoadStarted = nullptr;
    PSYMBOL_REGISTERED_CALLBACK64 Callback = nullptr;
    ULONG64 Context = 0;
    bool CancelAsked = false;
};

StandIn g_StandIn;
DWORD g_Options = 0;

DWORD WINAPI StandInGetOptions() { return g_Options; }
DWORD WINAPI StandInSetOptions(DWORD options) { return g_Options = options; }
BOOL WINAPI StandInInitialize(HANDLE, PCWSTR path, BOOL) {
    g_StandIn.SearchPath = path != nullptr ? path : L"(null)";
    return g_StandIn.FailInitialize ? FALSE : TRUE;
}
BOOL WINAPI StandInCleanup(HANDLE) {
    ++g_StandIn.Cleanups;
    return TRUE;
}
BOOL WINAPI StandInRegister(HANDLE, PSYMBOL_REGISTERED_CALLBACK64 callback, ULONG64 context) {
    g_StandIn.Callback = callback;
    g_StandIn.Context = context;
    return TRUE;
}
DWORD64 WINAPI StandInLoad(HANDLE process, HANDLE, PCWSTR image, PCWSTR, DWORD64 base, DWORD size, PMODLOAD_DATA,
                           DWORD) {
    g_StandIn.Image = image != nullptr ? image : L"";
    g_StandIn.Base = base;
    g_StandIn.Size = size;
    if (g_StandIn.LoadStarted != nullptr) SetEvent(g_StandIn.LoadStarted);
    if (g_StandIn.LoadMayEnd != nullptr) WaitForSingleObject(g_StandIn.LoadMayEnd, INFINITE);
    if (g_StandIn.Callback != nullptr)
        g_StandIn.CancelAsked = g_StandIn.Callback(process, CBA_DEFERRED_SYMBOL_LOAD_CANCEL, 0, g_StandIn.Context);
    return base;
}
BOOL WINAPI StandInModuleInfo(HANDLE, DWORD64, PIMAGEHLP_MODULEW64 info) {
    info->SymType = g_StandIn.ExportOnly ? SymExport : SymDia;
    return TRUE;
}
BOOL WINAPI StandInFromAddr(HANDLE, DWORD64 address, PDWORD64 displacement, PSYMBOL_INFOW symbol) {
    ++g_StandIn.Lookups;
    g_StandIn.Address = address;
    wcscpy(symbol->Name, L"StandInFunction");
    symbol->NameLen = 15;
    *displacement = 0x12;
    return TRUE;
}
BOOL WINAPI StandInLine(HANDLE, DWORD64, PDWORD, PIMAGEHLP_LINEW64 line) {
    static wchar_t file[] = L"C:\\src\\stand_in.cpp";
    line->FileName = file;
    line->LineNumber = 41;
    return TRUE;
}

class CrashSymbolLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved = g_DebugHelp.Symbols;
        g_StandIn = StandIn();
        DebugHelpSymbols& s = g_DebugHelp.Symbols;
        s.SymGetOptions = StandInGetOptions;
        s.SymSetOptions = StandInSetOptions;
        s.SymInitializeW = StandInInitialize;
        s.SymCleanup = StandInCleanup;
        s.SymRegisterCallbackW64 = StandInRegister;
        s.SymLoadModuleExW = StandInLoad;
        s.SymGetModuleInfoW64 = StandInModuleInfo;
        s.SymFromAddrW = StandInFromAddr;
        s.SymGetLineFromAddrW64 = StandInLine;
        module.Base = 0x7FF812340000ull;
        module.Size = 0x9000;
        module.Name = L"crash_site_lib.dll";
        module.Path = L"C:\\app\\bin\\crash_site_lib.dll";
        SetEnvironmentVariableW(L"_NT_SYMBOL_PATH", L"C:\\symbols");
        SetEnvironmentVariableW(L"_NT_ALT_SYMBOL_PATH", nullptr);
    }
    void TearDown() override {
        g_DebugHelp.Symbols = saved;
        SetEnvironmentVariableW(L"_NT_SYMBOL_PATH", nullptr);
        for (HANDLE h : {g_StandIn.LoadMayEnd, g_StandIn.LoadStarted})
            if (h != nullptr) CloseHandle(h);
    }

    DebugHelpSymbols saved;
    TargetModule module;
};

TEST_F(CrashSymbolLookupTest, OneSessionNamesTheAddressAndEnds) {
    CrashSymbolLookup lookup;
    ASSERT_TRUE(lookup.Start(GetCurrentProcess(), module, 0x7FF812341234ull));
    CrashSymbol symbol;
    ASSERT_TRUE(lookup.Wait(INFINITE, symbol));
    EXPECT_EQ(symbol.Source, SymbolSource::Debug);
    EXPECT_EQ(symbol.Function, L"StandInFunction");
    EXPECT_EQ(symbol.Displacement, 0x12u);
    EXPECT_EQ(symbol.File, L"stand_in.cpp");
    EXPECT_EQ(symbol.Line, 41u);
    EXPECT_TRUE(lookup.Finish(INFINITE));

    EXPECT_EQ(g_StandIn.SearchPath, L"C:\\symbols;C:\\app\\bin");
    EXPECT_EQ(g_StandIn.Image, module.Path);
    EXPECT_EQ(g_StandIn.Base, module.Base);
    EXPECT_EQ(g_StandIn.Size, 0x9000u);
    EXPECT_EQ(g_StandIn.Address, 0x7FF812341234ull);
    EXPECT_EQ(g_StandIn.Cleanups, 1);
    EXPECT_FALSE(g_StandIn.CancelAsked);
    // Lines and undecorated names, no dialogs, the load made at once.
    EXPECT_EQ(g_Options & (SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_NO_PROMPTS),
              static_cast<DWORD>(SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_NO_PROMPTS));
    EXPECT_EQ(g_Options & SYMOPT_DEFERRED_LOADS, 0u);
}

TEST_F(CrashSymbolLookupTest, ALibraryThatFailsOrHasNoInterfaceNamesNothing) {
    g_StandIn.FailInitialize = true;
    {
        CrashSymbolLookup lookup;
        ASSERT_TRUE(lookup.Start(GetCurrentProcess(), module, 0x7FF812341234ull));
        CrashSymbol symbol;
        ASSERT_TRUE(lookup.Wait(INFINITE, symbol));
        EXPECT_EQ(symbol.Source, SymbolSource::None);
    }
    EXPECT_EQ(g_StandIn.Lookups, 0);
    EXPECT_EQ(g_StandIn.Cleanups, 0) << "no session, nothing to end";

    g_DebugHelp.Symbols.SymFromAddrW = nullptr;
    CrashSymbolLookup none;
    EXPECT_FALSE(none.Start(GetCurrentProcess(), module, 0x7FF812341234ull));
    CrashSymbol symbol;
    EXPECT_FALSE(none.Wait(0, symbol));
    EXPECT_TRUE(none.Finish(0));

    g_DebugHelp.Symbols.SymFromAddrW = StandInFromAddr;
    TargetModule pathless = module;
    pathless.Path.clear();
    CrashSymbolLookup unnamed;
    EXPECT_FALSE(unnamed.Start(GetCurrentProcess(), pathless, 0x7FF812341234ull)) << "no file to load";
}

TEST_F(CrashSymbolLookupTest, ALookupPastItsTimeIsAskedToStopAndStillEndsItsSession) {
    g_StandIn.LoadMayEnd = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_StandIn.LoadStarted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CrashSymbolLookup lookup;
    ASSERT_TRUE(lookup.Start(GetCurrentProcess(), module, 0x7FF812341234ull));
    ASSERT_EQ(WaitForSingleObject(g_StandIn.LoadStarted, INFINITE), WAIT_OBJECT_0);

    // The line's wait is over while the load goes on: no answer.
    CrashSymbol symbol;
    EXPECT_FALSE(lookup.Wait(0, symbol));
    EXPECT_EQ(symbol.Source, SymbolSource::None);

    SetEvent(g_StandIn.LoadMayEnd);
    EXPECT_TRUE(lookup.Finish(INFINITE));
    EXPECT_TRUE(g_StandIn.CancelAsked) << "the library's load is told to give up";
    EXPECT_EQ(g_StandIn.Lookups, 0) << "nothing is asked after the stop";
    EXPECT_EQ(g_StandIn.Cleanups, 1);
}

TEST_F(CrashSymbolLookupTest, ExportsOnlyGiveTheExportForm) {
    g_StandIn.ExportOnly = true;
    CrashSymbolLookup lookup;
    ASSERT_TRUE(lookup.Start(GetCurrentProcess(), module, 0x7FF812341234ull));
    CrashSymbol symbol;
    ASSERT_TRUE(lookup.Wait(INFINITE, symbol));
    EXPECT_EQ(symbol.Source, SymbolSource::Export);
    EXPECT_EQ(symbol.File, L"");
}

}  // namespace
