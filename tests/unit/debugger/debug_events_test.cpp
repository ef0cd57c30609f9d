// Pieces of the debug-event dispatch: runtime kind of a module, the
// termination grace period, names and strings read from a target (our own
// process here), the events that only close handles or report a kind, and
// the process-exit event handed to a stand-in dump writer.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>

#include "debugger/debug_events.h"
#include "dump/debug_help.h"
#include "dump/dump_file.h"
#include "dump/dump_request.h"
#include "dump/dump_thread.h"
#include "dump/target_hold.h"
#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/target_state.h"

#include "../support/stdout_capture.h"
#include "../support/dump_engine_stand_in.h"

namespace {

// Takes its argument by value and lowers it in place, so the caller's string is untouched. Module
// names read back from the loader are passed through it because their letter case is not something
// the tests want to depend on.
std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
    return text;
}

TEST(ClrKindOfModule, Table) {
    struct Case {
        const wchar_t* name;
        ClrKind kind;
    };
    // The rows pin two rules: the last path component decides, and it must match as a whole,
    // ignoring case. So L"C:\\coreclr.dll\\clr.dll" is Desktop4 despite its folder,
    // L"C:\\clr.dll\\other.dll" is None, and neither a longer front (notclr.dll) nor a longer tail
    // (clr.dll.mui) counts.
    const Case cases[] = {
        {L"C:\\Windows\\Microsoft.NET\\Framework64\\v4.0.30319\\clr.dll", ClrKind::Desktop4},
        {L"CLR.DLL", ClrKind::Desktop4},
        {L"C:\\Windows\\Microsoft.NET\\Framework64\\v2.0.50727\\mscorwks.dll", ClrKind::Desktop2},
        {L"MsCorWks.Dll", ClrKind::Desktop2},
        {L"C:\\Program Files\\dotnet\\shared\\Microsoft.NETCore.App\\8.0.0\\coreclr.dll", ClrKind::CoreClr},
        {L"C:\\coreclr.dll\\clr.dll", ClrKind::Desktop4},
        {L"C:\\clr.dll\\other.dll", ClrKind::None},
        {L"clrjit.dll", ClrKind::None},
        {L"notclr.dll", ClrKind::None},
        {L"clr.dll.mui", ClrKind::None},
        {L"", ClrKind::None},
        {nullptr, ClrKind::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClrKindOfModule(c.name), c.kind) << (c.name ? c.name : L"(null)");
    }
}

TEST(TerminationGrace, Arithmetic) {
    struct Case {
        DWORD first;
        DWORD now;
        DWORD grace;
        bool elapsed;
    };
    // The expected values follow from the unsigned difference now - first compared with >= against
    // grace: 1999 - 1000 = 999 is too early, 2000 - 1000 = 1000 is enough. The last row rules out
    // comparing now with first + grace, since 0xFFFFFFFF + 1 wraps to 0 and would count as elapsed
    // at once.
    const Case cases[] = {
        {1000, 1000, 0, true},
        {1000, 1500, 0, true},
        {1000, 1500, 1000, false},
        {1000, 1999, 1000, false},
        {1000, 2000, 1000, true},
        {1000, 90000, 1000, true},
        // The tick count wrapped between the first event and the exit.
        {0xFFFFFF00u, 0x100, 500, true},    // 512 ms later
        {0xFFFFFF00u, 0x100, 600, false},
        {0xFFFFFFFFu, 0, 1, true},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TerminationGraceElapsed(c.first, c.now, c.grace), c.elapsed)
            << c.first << " " << c.now << " " << c.grace;
    }
}

// The Windows structure types the address as LPSTR even for wide text, hence the casts; fUnicode
// tells the reader how to interpret it. The length is in characters of that width, and the caller
// decides whether it includes the terminating zero.
OUTPUT_DEBUG_STRING_INFO StringInfo(const void* data, WORD length, bool wide) {
    OUTPUT_DEBUG_STRING_INFO info = {};
    info.lpDebugStringData = static_cast<LPSTR>(const_cast<void*>(data));
    info.fUnicode = wide ? 1 : 0;
    info.nDebugStringLength = length;
    return info;
}

TEST(DebugString, AnsiAndWide) {
    // One string takes the result of several reads in a row, so a successful read has to replace
    // the old contents, not append to them.
    std::wstring text;
    const char ansi[] = "corvane probe: hello";
    // sizeof counts the terminating zero, so the length passed is 21 for 20 visible characters.
    // The comparison below would fail if that zero ended up inside the wstring.
    ASSERT_TRUE(ReadDebugString(GetCurrentProcess(), StringInfo(ansi, sizeof(ansi), false), text));
    EXPECT_EQ(text, L"corvane probe: hello");
    const wchar_t wide[] = L"wide \u00e9 text";
    // Dividing by sizeof(wchar_t) turns 24 bytes into 12 characters, zero included. Passing the
    // byte count would claim twice as much text as exists.
    ASSERT_TRUE(ReadDebugString(GetCurrentProcess(), StringInfo(wide, sizeof(wide) / sizeof(wchar_t), true), text));
    EXPECT_EQ(text, L"wide \u00e9 text");
    // A length without the terminating zero still ends the text.
    ASSERT_TRUE(ReadDebugString(GetCurrentProcess(), StringInfo(ansi, 7, false), text));
    EXPECT_EQ(text, L"corvane");
    // An empty string (only its zero) reads as empty text.
    ASSERT_TRUE(ReadDebugString(GetCurrentProcess(), StringInfo("", 1, false), text));
    // The text held L"corvane" before this read, so the result also shows that a successful empty
    // read clears it. Length 1 succeeds here, whereas length 0 is a failure in the next test.
    EXPECT_EQ(text, L"");
}

TEST(DebugString, UnreadableIsIgnored) {
    // The marker text shows that a failed read leaves the caller's string as it was, whether the
    // length is zero, the address is unreadable or the address is null.
    std::wstring text = L"unchanged";
    EXPECT_FALSE(ReadDebugString(GetCurrentProcess(), StringInfo("abc", 0, false), text));
    // Address 0x10 lies in the lowest 64 KB of the address space, which Windows keeps unmapped for
    // ordinary processes, so the memory read itself fails.
    EXPECT_FALSE(ReadDebugString(GetCurrentProcess(), StringInfo(reinterpret_cast<void*>(0x10), 5, false), text));
    EXPECT_FALSE(ReadDebugString(GetCurrentProcess(), StringInfo(nullptr, 5, true), text));
    EXPECT_EQ(text, L"unchanged");
}

// lpImageName is not the name but the address, in the target, of a pointer to the name. Callers
// therefore pass the address of a pointer variable, which must stay alive until the read is over.
LOAD_DLL_DEBUG_INFO LoadInfo(void* namePointer, bool wide, PVOID base) {
    LOAD_DLL_DEBUG_INFO load = {};
    load.lpBaseOfDll = base;
    load.lpImageName = namePointer;
    load.fUnicode = wide ? 1 : 0;
    return load;
}

// Reading takes two steps: fetch the pointer stored at lpImageName, then the text it points to.
// Because the target is this process, the addresses of local variables serve as target addresses.
TEST(ModuleName, ReadThroughTheNamePointer) {
    const wchar_t* wide = L"C:\\tests\\probe_dll.dll";
    const void* widePointer = wide;
    EXPECT_EQ(ReadLoadedModuleName(GetCurrentProcess(), LoadInfo(&widePointer, true, nullptr)), wide);
    const char* ansi = "C:\\tests\\ansi_name.dll";
    const void* ansiPointer = ansi;
    EXPECT_EQ(ReadLoadedModuleName(GetCurrentProcess(), LoadInfo(&ansiPointer, false, nullptr)),
              L"C:\\tests\\ansi_name.dll");
}

TEST(ModuleName, NameAtTheEndOfReadableMemory) {
    char* pages = static_cast<char*>(VirtualAlloc(nullptr, 0x2000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    DWORD old = 0;
    // Making the second page inaccessible puts a hard edge at pages + 0x1000. A reader that asks
    // for one large fixed block starting at the name would cross it and fail, although the name
    // itself is readable.
    ASSERT_TRUE(VirtualProtect(pages + 0x1000, 0x1000, PAGE_NOACCESS, &old));
    const wchar_t name[] = L"C:\\edge\\late.dll";
    // The name has 16 characters plus its zero, 34 bytes, so it starts at pages + 0xFDE and its
    // terminator fills the last two readable bytes.
    wchar_t* at = reinterpret_cast<wchar_t*>(pages + 0x1000 - sizeof(name));
    memcpy(at, name, sizeof(name));
    const void* pointer = at;
    EXPECT_EQ(ReadLoadedModuleName(GetCurrentProcess(), LoadInfo(&pointer, true, nullptr)), name);
    // MEM_RELEASE demands a size of 0 and the address VirtualAlloc returned; it gives back both
    // pages whatever their protection.
    VirtualFree(pages, 0, MEM_RELEASE);
}

TEST(ModuleName, BaseNameWhenTheNameCannotBeRead) {
    // A module handle is the module's base address, so it can stand for lpBaseOfDll in the
    // fallback. The four calls below reach that fallback by different ways: no name pointer, a
    // null pointer behind it, an empty name, and a pointer that cannot be read.
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    ASSERT_NE(kernel32, nullptr);
    EXPECT_EQ(Lower(ReadLoadedModuleName(GetCurrentProcess(), LoadInfo(nullptr, true, kernel32))), L"kernel32.dll");
    const void* nullName = nullptr;
    EXPECT_EQ(Lower(ReadLoadedModuleName(GetCurrentProcess(), LoadInfo(&nullName, true, kernel32))), L"kernel32.dll");
    const wchar_t* empty = L"";
    const void* emptyPointer = empty;
    EXPECT_EQ(Lower(ReadLoadedModuleName(GetCurrentProcess(), LoadInfo(&emptyPointer, true, kernel32))),
              L"kernel32.dll");
    EXPECT_EQ(Lower(ReadLoadedModuleName(GetCurrentProcess(), LoadInfo(reinterpret_cast<void*>(0x10), true, kernel32))),
              L"kernel32.dll");
}

TEST(ModuleName, BaseNameLookup) {
    EXPECT_EQ(Lower(ModuleBaseName(GetCurrentProcess(), GetModuleHandleW(L"kernel32.dll"))), L"kernel32.dll");
    EXPECT_EQ(Lower(ModuleBaseName(GetCurrentProcess(), GetModuleHandleW(L"ntdll.dll"))), L"ntdll.dll");
    // No module is expected at 0x10000, so the lookup yields empty text instead of an error. The
    // next check shows the same empty result when both the name and the fallback fail.
    EXPECT_EQ(ModuleBaseName(GetCurrentProcess(), reinterpret_cast<PVOID>(0x10000)), L"");
    EXPECT_EQ(ReadLoadedModuleName(GetCurrentProcess(), LoadInfo(nullptr, true, reinterpret_cast<PVOID>(0x10000))),
              L"");
}

// Points the global target handle at this process for the length of a test and puts the old one
// back afterwards, so that later tests see what they saw before. GoogleTest builds a new fixture
// object per test, which keeps triggers and the first tick from carrying over.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = std::make_unique<MonitorConfiguration>();
        saved_ = g_TargetProcess;
        // GetCurrentProcess returns a pseudo handle, which needs no closing; TearDown just
        // overwrites it.
        g_TargetProcess = GetCurrentProcess();
    }
    void TearDown() override { g_TargetProcess = saved_; }

    std::unique_ptr<MonitorConfiguration> config_;
    HANDLE saved_ = nullptr;
};

HANDLE TempFile() {
    return CreateFileW(MakeTempFile(L"cve").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

// Asks for the flags merely to learn whether the value still names a handle. Handle values are
// reused, so the answer is meaningful just after the expected close, before another handle is
// opened.
bool HandleIsOpen(HANDLE handle) {
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != 0;
}

TEST_F(DispatchTest, NullEventOnlyContinues) {
    // Starts at a value other than None, so the last check proves that the dispatch resets the
    // output even when there is no event to look at.
    ClrKind kind = ClrKind::CoreClr;
    EXPECT_EQ(HandleDebugEvent(nullptr, nullptr, nullptr), static_cast<DWORD>(DBG_CONTINUE));
    EXPECT_EQ(HandleDebugEvent(nullptr, nullptr, &kind), static_cast<DWORD>(DBG_CONTINUE));
    EXPECT_EQ(kind, ClrKind::None);
}

TEST_F(DispatchTest, UnknownEventContinuesAndTakesTheFirstTick) {
    DEBUG_EVENT event = {};
    // 42 is outside the debug event codes Windows defines, which run from 1 to 9.
    event.dwDebugEventCode = 42;
    EXPECT_EQ(config_->FirstEventTick, 0u);
    EXPECT_EQ(HandleDebugEvent(&event, config_.get(), nullptr), static_cast<DWORD>(DBG_CONTINUE));
    const DWORD tick = config_->FirstEventTick;
    EXPECT_NE(tick, 0u);
    // The tick count usually advances in steps of 10 to 16 ms. Waiting 20 ms makes a second write
    // of FirstEventTick visible as a different value.
    Sleep(20);
    HandleDebugEvent(&event, config_.get(), nullptr);
    EXPECT_EQ(config_->FirstEventTick, tick);
}

TEST_F(DispatchTest, ProcessAndModuleEventsCloseTheirFileHandles) {
    DEBUG_EVENT create = {};
    create.dwDebugEventCode = CREATE_PROCESS_DEBUG_EVENT;
    create.u.CreateProcessInfo.hFile = TempFile();
    ASSERT_NE(create.u.CreateProcessInfo.hFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(HandleDebugEvent(&create, config_.get(), nullptr), static_cast<DWORD>(DBG_CONTINUE));
    // The event still holds the numeric handle value after the dispatch closed it, so it can be
    // probed here.
    EXPECT_FALSE(HandleIsOpen(create.u.CreateProcessInfo.hFile));

    DEBUG_EVENT load = {};
    load.dwDebugEventCode = LOAD_DLL_DEBUG_EVENT;
    load.u.LoadDll.hFile = TempFile();
    ASSERT_NE(load.u.LoadDll.hFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(HandleDebugEvent(&load, config_.get(), nullptr), static_cast<DWORD>(DBG_CONTINUE));
    EXPECT_FALSE(HandleIsOpen(load.u.LoadDll.hFile));
}

TEST_F(DispatchTest, RuntimeLoadReportsItsKind) {
    struct Case {
        const wchar_t* name;
        ClrKind kind;
    };
    const Case cases[] = {
        {L"C:\\Program Files\\dotnet\\shared\\Microsoft.NETCore.App\\8.0.0\\coreclr.dll", ClrKind::CoreClr},
        {L"C:\\Windows\\Microsoft.NET\\Framework64\\v4.0.30319\\clr.dll", ClrKind::Desktop4},
        {L"C:\\Windows\\system32\\user32.dll", ClrKind::None},
    };
    for (const Case& c : cases) {
        const void* pointer = c.name;
        DEBUG_EVENT load = {};
        load.dwDebugEventCode = LOAD_DLL_DEBUG_EVENT;
        load.u.LoadDll.lpImageName = &pointer;
        load.u.LoadDll.fUnicode = 1;
        // No row expects Desktop2, so a dispatch that left the output alone would fail in each
        // case, including user32.dll, where None has to be written explicitly.
        ClrKind kind = ClrKind::Desktop2;
        EXPECT_EQ(HandleDebugEvent(&load, config_.get(), &kind), static_cast<DWORD>(DBG_CONTINUE));
        EXPECT_EQ(kind, c.kind) << c.name;
    }
}

// The lines of the module, thread and debug-string events (no filter passes
// with an empty include list, so nothing dumps here).
TEST_F(DispatchTest, ModuleLinesAndTheUnloadNameOfAModuleGoneFromTheList) {
    // This is the single trigger set, yet the load line is expected as well as the unload lines.
    config_->ModuleUnloadTrigger = true;
    const wchar_t* name = L"C:\\probe\\fake_module.dll";
    const void* pointer = name;
    DEBUG_EVENT load = {};
    load.dwDebugEventCode = LOAD_DLL_DEBUG_EVENT;
    // No real module is expected at this base, so the unload line can get its name from nothing
    // but what the load event left behind. The three events are tied together by this address.
    load.u.LoadDll.lpBaseOfDll = reinterpret_cast<PVOID>(0x12340000);
    load.u.LoadDll.lpImageName = &pointer;
    load.u.LoadDll.fUnicode = 1;
    DEBUG_EVENT unload = {};
    unload.dwDebugEventCode = UNLOAD_DLL_DEBUG_EVENT;
    unload.u.UnloadDll.lpBaseOfDll = reinterpret_cast<PVOID>(0x12340000);

    StdoutCapture capture;
    HandleDebugEvent(&load, config_.get(), nullptr);
    HandleDebugEvent(&unload, config_.get(), nullptr);
    // A second unload of the same base finds no name any more.
    HandleDebugEvent(&unload, config_.get(), nullptr);
    const std::wstring out = capture.Finish();
    // The searched text begins at the closing bracket, leaving whatever is printed before it out
    // of the comparison. The load line shows the full path, the first unload line just the file
    // name.
    EXPECT_NE(out.find(L"]DLL Load: Base Address 0x0000000012340000, \"C:\\probe\\fake_module.dll\"\n"), std::wstring::npos) << out;
    EXPECT_NE(out.find(L"]DLL Unload: Base Address 0x0000000012340000, \"fake_module.dll\"\n"), std::wstring::npos) << out;
    EXPECT_NE(out.find(L"]DLL Unload: Base Address 0x0000000012340000, \"\"\n"), std::wstring::npos) << out;
}

TEST_F(DispatchTest, ThreadLinesOnlyWithAThreadTrigger) {
    DEBUG_EVENT create = {};
    create.dwDebugEventCode = CREATE_THREAD_DEBUG_EVENT;
    create.dwThreadId = 77;
    DEBUG_EVENT exit = {};
    exit.dwDebugEventCode = EXIT_THREAD_DEBUG_EVENT;
    exit.dwThreadId = 12345;
    exit.u.ExitThread.dwExitCode = 0xC0000005;

    // With no thread trigger set, both events must print nothing. Finish is called on this capture
    // before the next one is started.
    StdoutCapture quiet;
    HandleDebugEvent(&create, config_.get(), nullptr);
    HandleDebugEvent(&exit, config_.get(), nullptr);
    EXPECT_EQ(quiet.Finish(), L"");

    // -et alone prints the create line too (and dumps only at exits).
    config_->ThreadExitTrigger = true;
    StdoutCapture capture;
    HandleDebugEvent(&create, config_.get(), nullptr);
    const std::wstring out = capture.Finish();
    // The thread id is right-aligned in four columns, so 77 appears with two padding spaces after
    // the usual one.
    EXPECT_NE(out.find(L"]Thread Create: TID:   77\n"), std::wstring::npos) << out;
}

TEST_F(DispatchTest, DebugStringIsQuietWithoutDashL) {
    const char ansi[] = "probe string";
    DEBUG_EVENT event = {};
    event.dwDebugEventCode = OUTPUT_DEBUG_STRING_EVENT;
    event.u.DebugString.lpDebugStringData = const_cast<LPSTR>(ansi);
    // fUnicode stays zero from the initializer, which marks the text as ANSI; the length includes
    // the terminating zero.
    event.u.DebugString.nDebugStringLength = sizeof(ansi);

    StdoutCapture quiet;
    HandleDebugEvent(&event, config_.get(), nullptr);
    EXPECT_EQ(quiet.Finish(), L"");

    config_->DebugStrings = true;
    StdoutCapture capture;
    HandleDebugEvent(&event, config_.get(), nullptr);
    const std::wstring out = capture.Finish();
    EXPECT_NE(out.find(L"]Debug String: \nprobe string\n"), std::wstring::npos) << out;
}

TEST_F(DispatchTest, RipWarningIsReportedWithoutEndingTheRun) {
    DEBUG_EVENT event = {};
    event.dwDebugEventCode = RIP_EVENT;
    event.u.RipInfo.dwError = ERROR_ACCESS_DENIED;
    event.u.RipInfo.dwType = SLE_WARNING;
    StdoutCapture capture;
    EXPECT_EQ(HandleDebugEvent(&event, config_.get(), nullptr), static_cast<DWORD>(DBG_CONTINUE));
    const std::wstring out = capture.Finish();
    const size_t line = out.find(L"]Debugger RIP Event\n");
    ASSERT_NE(line, std::wstring::npos) << out;
    // The header is 20 characters long, newline included, so a size above line + 21 means at least
    // two more characters follow. The text itself is not compared, as system messages depend on
    // the language of Windows.
    EXPECT_GT(out.size(), line + 21) << "the error text follows";
    // A wait of zero milliseconds merely polls: WAIT_TIMEOUT says the quit event is not signalled,
    // so the warning did not ask the run to stop.
    EXPECT_EQ(WaitForSingleObject(g_QuitEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// --- the process-exit event with a stand-in writer ---

// What reached the writer's seat.
struct ExitSeen {
    // The defaults differ from what a termination dump should deliver, Timely above all: it starts
    // true and the test expects false, so a field that was not recorded shows up as a failure.
    int Calls = 0;
    DumpSize Kind = DumpSizeUnspecified;
    std::wstring Category;
    std::wstring Message;
    bool Timely = true;
    LONGLONG StoppedSince = 0;
};
ExitSeen* g_ExitSeen = nullptr;

HRESULT RecordingWriteKind(CCorvaneWriteDump* request, DumpSize kind) {
    ExitSeen& seen = *g_ExitSeen;
    ++seen.Calls;
    seen.Kind = kind;
    seen.Category = request->Category ? request->Category : L"<null>";
    seen.Message = request->TriggerMessage.get() ? request->TriggerMessage.get() : L"<null>";
    seen.Timely = request->Timely;
    seen.StoppedSince = request->StoppedSince;
    if (request->Files[kind] != nullptr) request->Files[kind]->DumpResult = S_OK;
    SetEvent(request->CaptureEvent.get());
    return 0;
}

// calloc zeroes the buffer and at most chars - 1 characters are copied, so the text stays
// terminated even when it is cut short. chars must be at least 1, and the caller releases the
// buffer with free.
wchar_t* OwnedCopy(size_t chars, const std::wstring& text) {
    auto* buffer = static_cast<wchar_t*>(calloc(chars, sizeof(wchar_t)));
    wcsncpy(buffer, text.c_str(), chars - 1);
    return buffer;
}

// The target is this test program, by a handle of its own: a live process,
// as on Windows, where the process handle is signalled only after the
// exit event has been continued.
class WriterDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        g_ExitSeen = &seen_;
        engine_.Install(L"corvane-exit", L"exiting.exe", RecordingWriteKind);
    }
    void TearDown() override {
        g_TargetExited = false;
        engine_.Restore();
        g_ExitSeen = nullptr;
    }

    // A -mm run's configuration, dumping into the scratch folder; Finish
    // frees what this allocated.
    static void Configure(MonitorConfiguration& config, const std::wstring& folder) {
        // Runs first, so the assignments after it are the values that stick. No trigger is set
        // here; a test adds the ones it needs.
        InitializeConfiguration(config);
        config.DumpFolder = OwnedCopy(kDumpFolderChars, folder);
        config.DumpName = OwnedCopy(kDumpNameChars, L"PROCESSNAME_PID");
        config.DumpMini = true;
        // Kept in step with the single kind flag set above.
        config.DumpKindCount = 1;
        config.DumpLimit = 5;
    }
    static void Finish(MonitorConfiguration& config) {
        free(config.DumpFolder);
        free(config.DumpName);
    }
    static void WaitForRequestsGone(LONG liveBefore) {
        // Polls for roughly 20 seconds at most (2000 waits of 10 ms), then lets the check report a
        // leftover request instead of hanging. Comparing with the count taken beforehand ignores
        // requests that were alive already.
        for (int i = 0; i < 2000 && g_LiveDumpRequests != liveBefore; ++i) Sleep(10);
        EXPECT_EQ(g_LiveDumpRequests, liveBefore);
    }

    // A run attached with -t (and -tgp `gracePeriodMs`): the process-create
    // event, `exitAfterMs` later the process-exit event. Returns what the
    // exit printed; the requests it started are gone by then.
    std::wstring Run(DWORD gracePeriodMs, DWORD exitAfterMs) {
        MonitorConfiguration config;
        Configure(config, engine_.Folder);
        config.TerminationTrigger = true;
        config.TerminationGracePeriod = gracePeriodMs;
        // Several runs share one test, so the flag left by the previous exit has to be cleared for
        // the check below to mean anything.
        g_TargetExited = false;

        DEBUG_EVENT create = {};
        create.dwDebugEventCode = CREATE_PROCESS_DEBUG_EVENT;
        create.dwProcessId = g_TargetPid;
        DEBUG_EVENT exit = {};
        exit.dwDebugEventCode = EXIT_PROCESS_DEBUG_EVENT;
        exit.dwProcessId = g_TargetPid;
        exit.u.ExitProcess.dwExitCode = 7;

        const LONG liveBefore = g_LiveDumpRequests;
        // This first event stamps FirstEventTick, from which the grace period is measured; the
        // sleep that follows then becomes the elapsed time.
        HandleDebugEvent(&create, &config, nullptr);
        Sleep(exitAfterMs);
        // Started after the create event, so the returned text holds the output of the exit alone.
        StdoutCapture capture;
        EXPECT_EQ(HandleDebugEvent(&exit, &config, nullptr), static_cast<DWORD>(DBG_CONTINUE));
        const std::wstring out = capture.Finish();
        // The configuration is a local variable with buffers freed below, so the requests must be
        // finished before it goes away.
        WaitForRequestsGone(liveBefore);
        EXPECT_TRUE(g_TargetExited) << "the exit ends the run";
        Finish(config);
        return out;
    }

    DumpEngineStandIn engine_;
    ExitSeen seen_;
};

TEST_F(WriterDispatch, TerminationRequestOnlyAfterTheGracePeriod) {
    struct Case {
        const char* name;
        DWORD grace;
        DWORD exitAfter;
        int requests;
    };
    // Margins are wide so that a slow machine does not change the outcome: near 0 ms is far below
    // 5000, and about 500 ms is well past 300. A grace of 0 counts as elapsed immediately.
    const Case cases[] = {
        {"-t alone", 0, 0, 1},
        {"-tgp, exit within the period", 5000, 0, 0},
        {"-tgp, exit after the period", 300, 500, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls would otherwise add up over the cases. Assigning in place keeps the object's
        // address, so g_ExitSeen stays valid.
        seen_ = ExitSeen{};
        const std::wstring out = Run(c.grace, c.exitAfter);
        wchar_t line[80] = {};
        _snwprintf(line, 79, L"]Process Exit: PID %4lu, Exit Code 0x00000007\n", GetCurrentProcessId());
        // Checked before the request count because the exit line is due in the case without a dump
        // too.
        EXPECT_NE(out.find(line), std::wstring::npos) << out;
        ASSERT_EQ(seen_.Calls, c.requests);
        if (c.requests == 0) continue;
        EXPECT_EQ(seen_.Kind, DumpSizeMini);
        EXPECT_EQ(seen_.Category, L"Termination");
        EXPECT_EQ(seen_.Message, L"*** Process termination");
        EXPECT_FALSE(seen_.Timely);
    }
}

// Every loop that hands events to the dispatch (the native loop, the one
// beside managed debugging, the out-of-band callback) must see a trigger's
// stop start at the event being handled, not at one noted on this thread
// before.
TEST_F(WriterDispatch, StopStartsAtTheEventBeingHandled) {
    MonitorConfiguration config;
    Configure(config, engine_.Folder);
    config.DebugStrings = true;
    // The filter matches "stop probe" from its start, which turns this debug string into a trigger
    // and so produces the one request the test inspects.
    config.IncludeFilters.push_back(L"stop*");
    const char text[] = "stop probe";
    DEBUG_EVENT event = {};
    event.dwDebugEventCode = OUTPUT_DEBUG_STRING_EVENT;
    event.dwProcessId = g_TargetPid;
    event.dwThreadId = GetCurrentThreadId();
    event.u.DebugString.lpDebugStringData = const_cast<LPSTR>(text);
    event.u.DebugString.nDebugStringLength = sizeof(text);

    NoteDebugEventArrival();  // an earlier event on this thread
    Sleep(50);
    // Taken after the sleep, so it lies about 50 ms later than the arrival noted above. If the
    // dispatch reused that older note, StoppedSince would fall below this value.
    const LONGLONG before = HoldClockNow();
    const LONG liveBefore = g_LiveDumpRequests;
    StdoutCapture capture;
    HandleDebugEvent(&event, &config, nullptr);
    const std::wstring out = capture.Finish();
    WaitForRequestsGone(liveBefore);
    Finish(config);
    // Asserted after the wait and the clean-up, so the record is complete and a failure here does
    // not leave the buffers allocated.
    ASSERT_EQ(seen_.Calls, 1) << out;
    EXPECT_GE(seen_.StoppedSince, before);
}

}  // namespace
