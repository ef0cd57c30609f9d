#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/stdout_capture.h"
#include "dump/debug_help.h"
#include "dump/dump_file.h"
#include "dump/dump_request.h"
#include "dump/dump_trigger.h"
#include "dump/dump_thread.h"
#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/target_state.h"
#include "../support/folder_files.h"
#include "../support/suspended_copy.h"

namespace {

// The buffer gets the full capacity that the configuration expects, not the length of the text, so
// a test can later copy a longer folder into it. The text and its terminator must fit in chars.
wchar_t* OwnedText(size_t chars, const wchar_t* text) {
    auto* buffer = static_cast<wchar_t*>(calloc(chars, sizeof(wchar_t)));
    wcscpy_s(buffer, chars, text);
    return buffer;
}

std::wstring Message(const CCorvaneWriteDump* request) {
    return request->TriggerMessage.get() ? request->TriggerMessage.get() : L"<null>";
}

// Polls every 10 ms and returns false after the timeout, so that a hanging dump thread fails the
// test and does not block it. The unsigned difference of the tick counts stays right when the
// counter wraps around.
bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs = 20000) {
    DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(10);
    }
    return true;
}

// --- trigger messages (the dump limit is 0, so StartDump refuses quietly) ---

class TriggerMessages : public ::testing::Test {
protected:
    void SetUp() override {
        InitializeConfiguration(config);
        // The count starts at 0 and so is already at the limit. Each trigger still fills in the
        // request before it is refused, which lets these tests check the fields without a thread
        // or a file.
        config.DumpLimit = 0;
        request = new CCorvaneWriteDump(config);
    }
    // One release is enough: a refused request was not handed to a dump thread, so the creator's
    // reference is the only one.
    void TearDown() override { Release(request); }

    MonitorConfiguration config;
    CCorvaneWriteDump* request = nullptr;
};

TEST_F(TriggerMessages, CpuFormats) {
    struct Case {
        bool below, singleCore;
        // The duration selects the wording: 1 gives "1 second", other values the plural.
        int seconds;
        const wchar_t* expected;
    } cases[] = {
        {false, false, 1,
         L"*** Process exceeded 80% CPU (system scale) for 1 second. Value: 95%. Hottest Thread: 1234 (0x4d2)."},
        {false, false, 3,
         L"*** Process exceeded 80% CPU (system scale) for 3 seconds. Value: 95%. Hottest Thread: 1234 (0x4d2)."},
        {false, true, 3,
         L"*** Process exceeded 80% CPU (uniprocessor scale) for 3 seconds. Value: 95%. Hottest Thread: 1234 "
         L"(0x4d2)."},
        {true, false, 1,
         L"*** Process didn't utilized 80% CPU (system scale) for 1 second. Value: 95%. Hottest Thread: 1234 "
         L"(0x4d2)."},
        {true, true, 2,
         L"*** Process didn't utilized 80% CPU (uniprocessor scale) for 2 seconds. Value: 95%. Hottest Thread: "
         L"1234 (0x4d2)."},
    };
    for (const Case& c : cases) {
        // The measured value, 95, comes before the threshold, 80, in the arguments, while the
        // message names the threshold first. The one request serves all rows, so each call must
        // replace the previous message.
        EXPECT_EQ(TriggerCpu(request, c.below, c.singleCore, 1234, 95, 80, c.seconds), kHrNoMoreDumps);
        EXPECT_EQ(Message(request), c.expected);
    }
    EXPECT_STREQ(request->Category, L"CPU");
    // A timely request is about the state at this moment; if it has to wait too long for another
    // dump, the dump thread drops it.
    EXPECT_TRUE(request->Timely);
    EXPECT_EQ(request->WerReportType, 0u);
    // The hottest thread's context travels with the dump.
    ASSERT_NE(request->ExceptionInfo, nullptr);
    EXPECT_EQ(request->ExceptionInfo->Info.ThreadId, 1234u);
    // This code marks a context that was captured without a real exception. It is the value
    // CapturedContextRecord gets for kCapturedContextCode.
    EXPECT_EQ(request->ExceptionInfo->Record.ExceptionCode, 0xCFFFFFFFu);
}

TEST_F(TriggerMessages, CommitAndCounter) {
    // The order here is value, threshold, seconds. TriggerCounter below takes seconds, threshold,
    // value, so arguments cannot be carried over from one call to the other as they stand.
    TriggerCommit(request, false, 1200, 1000, 2);
    EXPECT_EQ(Message(request), L"*** Process exceeded 1000 MB commit usage for 2 seconds: 1200 MB");
    TriggerCommit(request, true, 100, 500, 1);
    EXPECT_EQ(Message(request), L"*** Process didn't utilized 500 MB commit usage for 1 second: 100 MB");
    EXPECT_STREQ(request->Category, L"Commit");
    EXPECT_TRUE(request->Timely);

    // A '%' in the counter path is an argument, not a directive.
    TriggerCounter(request, false, L"\\Processor(_Total)\\% Processor Time", 1, 90, 95);
    EXPECT_EQ(Message(request),
              L"*** Counter \"\\Processor(_Total)\\% Processor Time\" exceeded 90 for 1 second. Value: 95");
    // Both numbers need 64 bits: cut to 32, 5000000000 would print as 705032704.
    TriggerCounter(request, true, L"\\Memory\\Available Bytes", 4, 5000000000LL, 4000000000LL);
    EXPECT_EQ(Message(request),
              L"*** Counter \"\\Memory\\Available Bytes\" didn't utilized 5000000000 for 4 seconds. Value: "
              L"4000000000");
    EXPECT_STREQ(request->Category, L"Counter");
    // A counter belongs to no thread of the target, so there is no context to capture.
    EXPECT_EQ(request->ExceptionInfo, nullptr);
}

TEST_F(TriggerMessages, WindowTimedGcManualTermination) {
    // Two rows have details that are easy to lose. The window handle 0x1DEADBEEF is printed with
    // its low 32 bits only, as deadbeef, and the timed message keeps "seconds" even for 1, unlike
    // the CPU and commit messages.
    struct Case {
        std::function<void()> trigger;
        const wchar_t* message;
        const wchar_t* category;
        bool timely;
        DWORD reportType;
    } cases[] = {
        {[&] { TriggerHungWindow(request, reinterpret_cast<HWND>(static_cast<ULONG_PTR>(0x1DEADBEEFull))); },
         L"*** Hung window detected: deadbeef", L"Hung Window", true, 3},
        {[&] { TriggerTimed(request, 1); }, L"*** Timed dump (1 seconds)", L"Timed", false, 0},
        {[&] { TriggerGcSuspension(request, 750); }, L"*** .NET EE suspension threshold has been exceeded: 750",
         L"EE Suspension threshold", true, 3},
        {[&] { TriggerManual(request); }, L"*** Manual dump", L"Manual", false, 0},
        {[&] { TriggerTermination(request); }, L"*** Process termination", L"Termination", false, 0},
    };
    for (const Case& c : cases) {
        c.trigger();
        EXPECT_EQ(Message(request), c.message);
        EXPECT_STREQ(request->Category, c.category);
        // Hung windows and suspensions pass, so those requests are timely; timed, manual and
        // termination dumps are still wanted after a wait.
        EXPECT_EQ(request->Timely, c.timely) << c.category;
        EXPECT_EQ(request->WerReportType, c.reportType) << c.category;
        EXPECT_EQ(request->ExceptionInfo, nullptr) << c.category;
    }
}

TEST_F(TriggerMessages, DebugEventFormats) {
    // An address above 4 GB shows that the base is printed at the full pointer width, sixteen
    // digits with leading zeros.
    PVOID base = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(0x00007FF712340000ull));
    DWORD self = GetCurrentThreadId();
    wchar_t tid[16];
    _snwprintf(tid, 15, L"0x%x", self);
    // _snwprintf adds no terminator if the text takes all 15 characters, so the last one is set by
    // hand.
    tid[15] = L'\0';

    TriggerModuleLoad(request, self, base, L"C:\\app\\plugin.dll");
    EXPECT_EQ(Message(request),
              L"*** Module Load (TID: " + std::wstring(tid) + L", Base: 0x00007FF712340000, \"C:\\app\\plugin.dll\")\n");
    EXPECT_STREQ(request->Category, L"Module Load");
    ASSERT_NE(request->ExceptionInfo, nullptr);
    EXPECT_EQ(request->ExceptionInfo->Info.ThreadId, self);

    // A null name here and an empty one below both drop the name with its comma and quotes.
    TriggerModuleLoad(request, self, base, nullptr);
    EXPECT_EQ(Message(request), L"*** Module Load (TID: " + std::wstring(tid) + L", Base: 0x00007FF712340000)\n");
    TriggerModuleUnload(request, self, base, L"");
    EXPECT_EQ(Message(request), L"*** Module Unload (TID: " + std::wstring(tid) + L", Base: 0x00007FF712340000)\n");
    TriggerModuleUnload(request, self, base, L"x.dll");
    EXPECT_EQ(Message(request),
              L"*** Module Unload (TID: " + std::wstring(tid) + L", Base: 0x00007FF712340000, \"x.dll\")\n");
    EXPECT_STREQ(request->Category, L"Module Unload");

    TriggerThreadCreate(request, 0x1a2b);
    EXPECT_EQ(Message(request), L"*** Thread Create (New TID: 0x1a2b)\n");
    EXPECT_STREQ(request->Category, L"Thread Create");
    TriggerThreadExit(request, 0x1a2b, 0xC0000005);
    EXPECT_EQ(Message(request), L"*** Thread Exit (TID: 0x1a2b,  Exit Code: 0xc0000005)\n");
    EXPECT_STREQ(request->Category, L"Thread Exit");
    EXPECT_FALSE(request->Timely);
    ASSERT_NE(request->ExceptionInfo, nullptr);
    EXPECT_EQ(request->ExceptionInfo->Info.ThreadId, 0x1a2bu);
    // The exit code 0xC0000005 appears in the message only. The record keeps the marker for a
    // captured context, so an exiting thread is not taken for a crash.
    EXPECT_EQ(request->ExceptionInfo->Record.ExceptionCode, 0xCFFFFFFFu);
}

TEST_F(TriggerMessages, ModuleNameIsCutAtTheBuffer) {
    std::wstring name(400, L'm');
    TriggerModuleLoad(request, 0x10, nullptr, name.c_str());
    std::wstring message = Message(request);
    // The text before the name takes 55 characters, so 268 of the 400 letters fit. The closing
    // quote, the bracket and the line break are lost with the rest.
    EXPECT_EQ(message.size(), 323u);
    std::wstring start = L"*** Module Load (TID: 0x10, Base: 0x0000000000000000, \"";
    EXPECT_EQ(message, (start + name).substr(0, 323));
}

TEST_F(TriggerMessages, DebugStringBufferFollowsTheText) {
    std::wstring text(5000, L'd');
    text += L" 100% done";
    TriggerDebugString(request, text.c_str());
    // All 5010 characters arrive, unlike the module name above, and the percent sign in the text
    // is not read as a format directive.
    EXPECT_EQ(Message(request), L"*** Debug Output String:\n" + text);
    EXPECT_STREQ(request->Category, L"Debug String");
    EXPECT_FALSE(request->Timely);
}

TEST_F(TriggerMessages, ExceptionWithoutThreadDoesNothing) {
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = 0xC0000005;
    EXPECT_EQ(TriggerException(request, 0, true, L".ACCESS_VIOLATION", 0xC0000005, nullptr, &record), -1);
    EXPECT_EQ(request->TriggerMessage.get(), nullptr);
    EXPECT_EQ(request->Category, nullptr);
    EXPECT_EQ(request->ExceptionInfo, nullptr);
}

TEST_F(TriggerMessages, UnhandledExceptionIsAnApplicationCrash) {
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = 0xC0000005;
    // The caller sets this before the trigger, which reads it to choose the wording and the report
    // type 2.
    request->Unhandled = true;
    EXPECT_EQ(TriggerException(request, 0x44, false, L".ACCESS_VIOLATION", 0xC0000005, nullptr, &record),
              kHrNoMoreDumps);
    EXPECT_STREQ(request->Category, L"Exception");
    EXPECT_EQ(request->WerReportType, 2u);
    EXPECT_FALSE(request->Timely);
    EXPECT_EQ(Message(request).rfind(L"*** Unhandled exception: C0000005", 0), 0u) << Message(request);
}

TEST_F(TriggerMessages, CapturedContextRecord) {
    CaptureThreadContext(request, GetCurrentThreadId(), kCapturedContextCode);
    OwnedExceptionInfo* info = request->ExceptionInfo.get();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Info.ThreadId, GetCurrentThreadId());
    EXPECT_EQ(info->Info.ClientPointers, FALSE);
    EXPECT_EQ(info->Info.ExceptionPointers, &info->Pointers);
    EXPECT_EQ(info->Pointers.ExceptionRecord, &info->Record);
    EXPECT_EQ(info->Pointers.ContextRecord, &info->Context);
    EXPECT_EQ(info->Record.ExceptionCode, 0xCFFFFFFFu);
    EXPECT_EQ(info->Record.ExceptionFlags, static_cast<DWORD>(EXCEPTION_NONCONTINUABLE));
    EXPECT_EQ(info->Record.ExceptionAddress, nullptr);
    EXPECT_NE(info->Context.Rsp, 0u);  // the thread's registers were read
}

// --- status lines ---

std::wstring Compose(const wchar_t* prefix, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    // ComposeStatusLine takes a va_list; this wrapper lets the tests pass plain arguments. The
    // line has to be complete before va_end, as the arguments cannot be read after it.
    std::wstring line = ComposeStatusLine(prefix, format, args);
    va_end(args);
    return line;
}

TEST(StatusLine, PrefixIsCutAtTwentyCharacters) {
    // This prefix has 18 characters and stays whole. With 1000 as the number it has 21, so the cut
    // takes just the final space and the path follows the colon directly.
    EXPECT_EQ(Compose(L"Dump 7 initiated: ", L"%s\n", L"C:\\x.dmp"), L"Dump 7 initiated: C:\\x.dmp\n");
    EXPECT_EQ(Compose(L"Dump 1000 initiated: ", L"%s\n", L"C:\\x.dmp"), L"Dump 1000 initiated:C:\\x.dmp\n");
    EXPECT_EQ(Compose(L"EE Suspension threshold skipping: ", L"Already at dump count.\n"),
              L"EE Suspension threshAlready at dump count.\n");
    // Without a format the line is the prefix alone, with no line break added.
    EXPECT_EQ(Compose(L"Dump 1 info: ", nullptr), L"Dump 1 info: ");
}

TEST(StatusLine, TextIsCutAt2027Characters) {
    std::wstring text(3000, L't');
    std::wstring line = Compose(L"Dump 1 info: ", L"%s", text.c_str());
    // The prefix keeps its 13 characters, so the whole line is 2040 long.
    EXPECT_EQ(line, L"Dump 1 info: " + text.substr(0, 2027));
}

// The same request that StartDump refuses quietly.
class StatusPrinters : public TriggerMessages {};

TEST_F(StatusPrinters, DumpNumberWordAndLiteralPercent) {
    request->DumpNumber = 7;
    StdoutCapture capture;
    // The path contains %s and %d and is itself an argument. If the composed line were used as a
    // format again, these would be expanded or read arguments that do not exist.
    PrintDumpStatus(request, L"initiated", L"%s\n", L"C:\\dumps\\100%s_%d.dmp");
    request->DumpNumber = 1000;
    PrintDumpStatus(request, L"initiated", L"%s\n", L"C:\\dumps\\b.dmp");
    std::wstring out = capture.Finish();
    // "[hh:mm:ss]" then the line.
    EXPECT_NE(out.find(L"]Dump 7 initiated: C:\\dumps\\100%s_%d.dmp\n"), std::wstring::npos) << out;
    EXPECT_NE(out.find(L"]Dump 1000 initiated:C:\\dumps\\b.dmp\n"), std::wstring::npos) << out;
    EXPECT_EQ(out.find(L"%%"), std::wstring::npos) << out;
}

TEST_F(StatusPrinters, TriggerCategoryPrefix) {
    // Called for the category it leaves in the request, which PrintTriggerStatus uses as the
    // prefix. The trigger itself is refused at limit 0.
    TriggerGcSuspension(request, 1);
    StdoutCapture capture;
    PrintTriggerStatus(request, L"skipping", L"Already at dump count.\n");
    TriggerCpu(request, false, false, 1, 90, 80, 1);
    PrintTriggerStatus(request, L"avoided", L"Already at concurrent limit: %ld\n", 1L);
    std::wstring out = capture.Finish();
    EXPECT_NE(out.find(L"]EE Suspension threshAlready at dump count.\n"), std::wstring::npos) << out;
    EXPECT_NE(out.find(L"]CPU avoided: Already at concurrent limit: 1\n"), std::wstring::npos) << out;
}

// --- StartDump and the dump thread, with a stand-in writer ---

// Stands in for WriteDumpKind: records the kind, marks the file written,
// releases the target as the real writer does, then holds the thread until
// the test lets it go on.
struct StandInWriter {
    // Both events are manual-reset: once Proceed is set it stays set, so a request with two kinds
    // gets through both waits after a single SetEvent.
    HANDLE Entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE Proceed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> Calls{0};
    // Filled by the dump thread without a lock. Tests read it after the live count has dropped,
    // when that thread has written its last kind.
    std::vector<int> Kinds;
    // This kind fails as a write that did not pass its check does.
    int FailingKind = DumpSizeUnspecified;
    ~StandInWriter() {
        CloseHandle(Entered);
        CloseHandle(Proceed);
    }
};
// StandInWriteKind is a plain function with no object of its own, so it finds the current test's
// writer here. It is valid from SetUp until TearDown has seen the last request go.
StandInWriter* g_Writer = nullptr;

HRESULT StandInWriteKind(CCorvaneWriteDump* request, DumpSize kind) {
    g_Writer->Kinds.push_back(kind);
    ++g_Writer->Calls;
    const HRESULT result = kind == g_Writer->FailingKind ? HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) : S_OK;
    if (request->Files[kind] != nullptr) request->Files[kind]->DumpResult = result;
    SetEvent(request->CaptureEvent.get());
    SetEvent(g_Writer->Entered);
    WaitForSingleObject(g_Writer->Proceed, 30000);
    return static_cast<DWORD>(result);
}

class DumpEngine : public ::testing::Test {
protected:
    void SetUp() override {
        InitializeConfiguration(config);
        config.DumpFolder = OwnedText(kDumpFolderChars, folder.Path().c_str());
        config.DumpName = OwnedText(kDumpNameChars, L"request");
        config.DumpMini = true;
        // Has to agree with the number of flags set, so tests that also switch on DumpFull raise
        // it to 2, which puts the kind into the file names.
        config.DumpKindCount = 1;
        config.DumpLimit = 5;

        savedSlots = g_DebugHelp.DumpSlots;
        savedSteps = g_DumpThreadSteps;
        // A wait of zero only asks for the present state, so TearDown can leave the event as it
        // found it.
        engineWasReady = WaitForSingleObject(g_DumpEngineReadyEvent, 0) == WAIT_OBJECT_0;
        // One slot in all: a second request has to wait until the first has finished, which makes
        // the queueing tests predictable.
        slots = CreateSemaphoreW(nullptr, 1, 1, nullptr);
        g_DebugHelp.DumpSlots = slots;
        g_DumpThreadSteps.WriteKind = StandInWriteKind;
        g_Writer = &writer;
        SetEvent(g_DumpEngineReadyEvent);
        // Tests compare with this baseline and not with zero, so requests alive from elsewhere do
        // not disturb them.
        liveBefore = g_LiveDumpRequests;
    }
    void TearDown() override {
        // The order matters: first free a writer that is still held, then wait until its request
        // is gone, and only then put the globals back and close the semaphore. Otherwise a dump
        // thread could use a null g_Writer or a closed handle.
        SetEvent(writer.Proceed);
        EXPECT_TRUE(WaitUntil([&] { return g_LiveDumpRequests == liveBefore; }))
            << "requests still alive: " << g_LiveDumpRequests - liveBefore;
        g_DebugHelp.DumpSlots = savedSlots;
        g_DumpThreadSteps = savedSteps;
        g_Writer = nullptr;
        g_TargetExited = false;
        if (engineWasReady) {
            SetEvent(g_DumpEngineReadyEvent);
        } else {
            ResetEvent(g_DumpEngineReadyEvent);
        }
        CloseHandle(slots);
    }

    ScratchFolder folder{L"corvane-request"};
    MonitorConfiguration config;
    StandInWriter writer;
    HANDLE slots = nullptr;
    HANDLE savedSlots = nullptr;
    DumpThreadSteps savedSteps{};
    bool engineWasReady = false;
    LONG liveBefore = 0;
};

TEST_F(DumpEngine, RefusedAtTheLimitWithoutFilesOrOutput) {
    config.DumpLimit = 1;
    config.DumpCount = 1;
    CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
    StdoutCapture capture;
    EXPECT_EQ(TriggerManual(request), kHrNoMoreDumps);
    EXPECT_EQ(capture.Finish(), L"");
    EXPECT_TRUE(folder.Files().empty());
    for (const auto& file : request->Files) EXPECT_EQ(file, nullptr);
    EXPECT_EQ(request->RefCount, 1);
    EXPECT_EQ(Release(request), 0);
    EXPECT_EQ(writer.Calls, 0);
}

TEST_F(DumpEngine, RefusedAfterQuit) {
    SetEvent(g_QuitEvent);
    CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
    HRESULT result = TriggerManual(request);
    // The event is global, so it is reset before any check; left set, it would make StartDump
    // refuse the requests of later tests.
    ResetEvent(g_QuitEvent);
    EXPECT_EQ(result, kHrNoMoreDumps);
    EXPECT_TRUE(folder.Files().empty());
    Release(request);
}

// A request whose file cannot be created is an attempt towards the limit,
// not a dump written: the run ends when the limit is reached.
TEST_F(DumpEngine, RequestsWhoseFilesCannotBeCreatedCountTowardsTheLimit) {
    config.DumpLimit = 2;
    // This folder is not created, so naming fails with "path not found" on both attempts.
    const std::wstring missing = folder.Path() + L"\\gone";
    wcscpy_s(config.DumpFolder, kDumpFolderChars, missing.c_str());
    StdoutCapture capture;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
        EXPECT_EQ(TriggerManual(request), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) << attempt;
        EXPECT_EQ(config.DumpCount, attempt);
        Release(request);
    }
    // With a timeout of 0 this only asks whether the run is over. Two failed attempts at limit 2
    // are enough, though no dump was written.
    EXPECT_EQ(WaitForQuit(config, 0), kWaitRunOver);
    // The limit is reached: the next request is refused before naming.
    CCorvaneWriteDump* late = new CCorvaneWriteDump(config);
    EXPECT_EQ(TriggerManual(late), kHrNoMoreDumps);
    Release(late);
    const std::wstring printed = capture.Finish();
    size_t reports = 0;
    // Counts the error reports. Two are expected for three requests, since the third is refused
    // without output.
    for (size_t at = printed.find(L"Error creating dump file:\n"); at != std::wstring::npos;
         at = printed.find(L"Error creating dump file:\n", at + 1))
        ++reports;
    EXPECT_EQ(reports, 2u) << printed;
    EXPECT_EQ(config.DumpCount, 2);
    EXPECT_EQ(config.DumpsWritten, 0);
    EXPECT_EQ(writer.Calls, 0);
}

TEST_F(DumpEngine, RequestLivesUntilTheDumpThreadReleasesIt) {
    config.DumpFull = true;
    config.DumpKindCount = 2;
    CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
    EXPECT_EQ(g_LiveDumpRequests, liveBefore + 1);

    // Returns once the target is captured, while the writer still holds on.
    EXPECT_EQ(TriggerManual(request), S_OK);
    EXPECT_EQ(request->RefCount, 2);
    EXPECT_EQ(request->DumpNumber, 1);
    EXPECT_EQ(WaitForSingleObject(request->CompleteEvent.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

    EXPECT_EQ(Release(request), 1);  // the creator lets go first
    EXPECT_EQ(g_LiveDumpRequests, liveBefore + 1);

    SetEvent(writer.Proceed);
    EXPECT_TRUE(WaitUntil([&] { return g_LiveDumpRequests == liveBefore; }));
    EXPECT_EQ(config.DumpCount, 1);
    EXPECT_EQ(config.DumpsWritten, 1);
    EXPECT_EQ(writer.Kinds, (std::vector<int>{DumpSizeMini, DumpSizeFull}));
    auto files = folder.Files();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::wstring>{L"request_Full.dmp", L"request_Mini.dmp"}));
}

TEST_F(DumpEngine, RequestWithAFailedKindIsNotCountedAsWritten) {
    config.DumpFull = true;
    config.DumpKindCount = 2;
    writer.FailingKind = DumpSizeFull;
    // Set in advance, so the writer does not stop at either kind.
    SetEvent(writer.Proceed);
    CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
    // The trigger reports S_OK although the Full write fails: its result tells that the request
    // was accepted, and the outcome shows only in DumpsWritten and the files.
    EXPECT_EQ(TriggerManual(request), S_OK);
    Release(request);
    ASSERT_TRUE(WaitUntil([&] { return g_LiveDumpRequests == liveBefore; }));
    EXPECT_EQ(writer.Kinds, (std::vector<int>{DumpSizeMini, DumpSizeFull}));
    EXPECT_EQ(config.DumpCount, 1);
    EXPECT_EQ(config.DumpsWritten, 0);
    // The written kind stays, the failed one is gone.
    EXPECT_EQ(folder.Files(), (std::vector<std::wstring>{L"request_Mini.dmp"}));
}

// Whichever kind fails, the first or a later one, the request is not a
// dump written, and -k leaves the target (a suspended copy of this program)
// alive and says so.
TEST_F(DumpEngine, AnyFailedKindLeavesTheRequestUncountedAndTheTargetAlive) {
    const struct {
        const char* name;
        int failing;
        const wchar_t* kept;
    } cases[] = {
        {"first kind fails", DumpSizeMini, L"request_Full.dmp"},
        {"later kind fails", DumpSizeFull, L"request_Mini.dmp"},
    };
    for (const auto& c : cases) {
        const PROCESS_INFORMATION child = StartSuspendedCopy();
        ASSERT_NE(child.hProcess, nullptr);
        const HANDLE savedProcess = g_TargetProcess;
        const DWORD savedPid = g_TargetPid;
        g_TargetProcess = child.hProcess;
        g_TargetPid = child.dwProcessId;

        config.DumpFull = true;
        config.DumpKindCount = 2;
        config.KillAfterDump = true;
        config.DumpCount = 0;
        config.DumpsWritten = 0;
        writer.FailingKind = c.failing;
        writer.Kinds.clear();
        SetEvent(writer.Proceed);
        StdoutCapture capture;
        CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
        EXPECT_EQ(TriggerManual(request), S_OK) << c.name;
        Release(request);
        ASSERT_TRUE(WaitUntil([&] { return g_LiveDumpRequests == liveBefore; })) << c.name;
        const std::wstring out = capture.Finish();

        EXPECT_EQ(writer.Kinds, (std::vector<int>{DumpSizeMini, DumpSizeFull})) << c.name;
        EXPECT_EQ(config.DumpsWritten, 0) << c.name;
        EXPECT_EQ(WaitForSingleObject(child.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << c.name << ": killed";
        EXPECT_NE(out.find(L"Dump 1 info: Process not killed (-k): the dump was not written whole. It is left "
                           L"running.\n"),
                  std::wstring::npos)
            << c.name << ": " << out;
        EXPECT_EQ(folder.Files(), (std::vector<std::wstring>{c.kept})) << c.name;

        g_TargetProcess = savedProcess;
        g_TargetPid = savedPid;
        TerminateProcess(child.hProcess, 0);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
        for (const std::wstring& name : folder.Files()) DeleteFileW((folder.Path() + L"\\" + name).c_str());
    }
}

TEST_F(DumpEngine, DebugEventTriggersWaitForCompletion) {
    CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
    std::atomic<bool> returned{false};
    std::thread trigger([&] {
        TriggerThreadCreate(request, GetCurrentThreadId());
        returned = true;
    });
    ASSERT_EQ(WaitForSingleObject(writer.Entered, 20000), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(request->CaptureEvent.get(), 20000), WAIT_OBJECT_0);
    Sleep(300);
    EXPECT_FALSE(returned) << "returned before the files were written";
    SetEvent(writer.Proceed);
    trigger.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(WaitForSingleObject(request->CompleteEvent.get(), 0), WAIT_OBJECT_0);
    // The captured context gives the exception code of the file name.
    EXPECT_EQ(request->ExceptionInfo->Record.ExceptionCode, 0xCFFFFFFFu);
    Release(request);
}

TEST_F(DumpEngine, SecondRequestPastTheLimitIsSkipped) {
    config.DumpLimit = 1;
    SetEvent(writer.Proceed);
    ResetEvent(g_DumpEngineReadyEvent);  // both requests get past StartDump first
    CCorvaneWriteDump* first = new CCorvaneWriteDump(config);
    CCorvaneWriteDump* second = new CCorvaneWriteDump(config);
    StdoutCapture capture;
    HRESULT firstResult = E_FAIL, secondResult = E_FAIL;
    std::thread a([&] { firstResult = TriggerManual(first); });
    ASSERT_TRUE(WaitUntil([&] { return first->RefCount == 2; }));
    std::thread b([&] { secondResult = TriggerManual(second); });
    ASSERT_TRUE(WaitUntil([&] { return second->RefCount == 2; }));
    SetEvent(g_DumpEngineReadyEvent);
    a.join();
    b.join();
    ASSERT_TRUE(WaitUntil([&] {
        return WaitForSingleObject(first->CompleteEvent.get(), 0) == WAIT_OBJECT_0 &&
               WaitForSingleObject(second->CompleteEvent.get(), 0) == WAIT_OBJECT_0;
    }));
    Release(first);
    Release(second);
    ASSERT_TRUE(WaitUntil([&] { return g_LiveDumpRequests == liveBefore; }));
    std::wstring out = capture.Finish();
    EXPECT_EQ(firstResult, S_OK);
    EXPECT_EQ(secondResult, S_OK);
    EXPECT_EQ(config.DumpCount, 2);
    EXPECT_EQ(config.DumpsWritten, 1);
    EXPECT_EQ(writer.Calls, 1);
    EXPECT_NE(out.find(L"]Manual skipping: Already at dump count.\n"), std::wstring::npos) << out;
}

TEST_F(DumpEngine, TimelyRequestThatWaitedIsDropped) {
    CCorvaneWriteDump* first = new CCorvaneWriteDump(config);
    EXPECT_EQ(TriggerManual(first), S_OK);  // holds the only slot in the writer
    Release(first);

    CCorvaneWriteDump* second = new CCorvaneWriteDump(config);
    StdoutCapture capture;
    HRESULT secondResult = E_FAIL;
    std::thread b([&] { secondResult = TriggerCommit(second, false, 1200, 1000, 1); });
    ASSERT_TRUE(WaitUntil([&] { return second->RefCount == 2; }));
    Sleep(1500);
    SetEvent(writer.Proceed);
    b.join();
    ASSERT_TRUE(WaitUntil([&] { return WaitForSingleObject(second->CompleteEvent.get(), 0) == WAIT_OBJECT_0; }));
    Release(second);
    ASSERT_TRUE(WaitUntil([&] { return g_LiveDumpRequests == liveBefore; }));
    std::wstring out = capture.Finish();
    EXPECT_EQ(secondResult, S_OK);
    EXPECT_EQ(config.DumpCount, 1);
    EXPECT_EQ(config.DumpsWritten, 1);
    EXPECT_EQ(writer.Calls, 1);
    size_t at = out.find(L"]Commit skipping: Trigger no longer timely. Waited ");
    ASSERT_NE(at, std::wstring::npos) << out;
    EXPECT_NE(out.find(L" seconds for another dump to complete.\n", at), std::wstring::npos) << out;
}

TEST_F(DumpEngine, AvoidOutageDropsAtOnceWhenNoSlotIsFree) {
    config.AvoidOutage = true;
    ASSERT_EQ(WaitForSingleObject(slots, 0), WAIT_OBJECT_0);  // the test holds the slot
    CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
    StdoutCapture capture;
    EXPECT_EQ(TriggerTimed(request, 5), S_OK);
    ASSERT_EQ(WaitForSingleObject(request->CompleteEvent.get(), 20000), WAIT_OBJECT_0);
    Release(request);
    ASSERT_TRUE(WaitUntil([&] { return g_LiveDumpRequests == liveBefore; }));
    std::wstring out = capture.Finish();
    ReleaseSemaphore(slots, 1, nullptr);
    EXPECT_NE(out.find(L"]Timed avoided: Already at concurrent limit: 1\n"), std::wstring::npos) << out;
    EXPECT_EQ(config.DumpCount, 0);
    EXPECT_EQ(writer.Calls, 0);
    // The slot the test held is the only one: nothing was given back by the dropped request.
    EXPECT_EQ(WaitForSingleObject(slots, 0), WAIT_OBJECT_0);
    ReleaseSemaphore(slots, 1, nullptr);
}

TEST_F(DumpEngine, RunOverWhileNoSlotIsFree) {
    struct Case {
        bool exited;
        const wchar_t* expected;
    } cases[] = {
        {true, L"]Manual missed: Process terminated before capture.\n"},
        {false, L"]Manual skipping: Already at dump count.\n"},
    };
    config.AvoidOutage = true;
    ASSERT_EQ(WaitForSingleObject(slots, 0), WAIT_OBJECT_0);  // no slot is free
    for (const Case& c : cases) {
        config.DumpCount = 0;
        ResetEvent(g_DumpEngineReadyEvent);
        CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
        StdoutCapture capture;
        HRESULT result = E_FAIL;
        std::thread t([&] { result = TriggerManual(request); });
        ASSERT_TRUE(WaitUntil([&] { return request->RefCount == 2; }));
        // The run ends after StartDump and before the slot wait.
        if (c.exited) {
            g_TargetExited = true;
        } else {
            config.DumpCount = config.DumpLimit;
        }
        SetEvent(g_DumpEngineReadyEvent);
        t.join();
        ASSERT_TRUE(WaitUntil([&] { return WaitForSingleObject(request->CompleteEvent.get(), 0) == WAIT_OBJECT_0; }));
        Release(request);
        ASSERT_TRUE(WaitUntil([&] { return g_LiveDumpRequests == liveBefore; }));
        std::wstring out = capture.Finish();
        g_TargetExited = false;
        EXPECT_NE(out.find(c.expected), std::wstring::npos) << out;
        EXPECT_EQ(writer.Calls, 0);
    }
    ReleaseSemaphore(slots, 1, nullptr);
}

// --- the kill after the dump ---

// A suspended copy of this test program stands in for the target.
class KillAfterDump : public ::testing::Test {
protected:
    void SetUp() override {
        child = StartSuspendedCopy();
        ASSERT_NE(child.hProcess, nullptr);
        InitializeConfiguration(config);
        savedProcess = g_TargetProcess;
        savedPid = g_TargetPid;
        g_TargetPid = child.dwProcessId;
        request = new CCorvaneWriteDump(config);
    }
    void TearDown() override {
        Release(request);
        g_TargetProcess = savedProcess;
        g_TargetPid = savedPid;
        TerminateProcess(child.hProcess, 0);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    bool ChildEnded() { return WaitForSingleObject(child.hProcess, 10000) == WAIT_OBJECT_0; }

    PROCESS_INFORMATION child = {};
    MonitorConfiguration config;
    CCorvaneWriteDump* request = nullptr;
    HANDLE savedProcess = INVALID_HANDLE_VALUE;
    DWORD savedPid = 0;
};

TEST_F(KillAfterDump, NothingWithoutTheOption) {
    g_TargetProcess = child.hProcess;
    KillTarget(request);
    // A suspended child cannot end by itself, so the timeout shows that KillTarget left it alone,
    // although both its handle and its id were available.
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 200), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(KillAfterDump, TerminatesThroughTheTargetHandle) {
    config.KillAfterDump = true;
    g_TargetProcess = child.hProcess;
    KillTarget(request);
    ASSERT_TRUE(ChildEnded());
    // Starts at 1 so that the 0 below must come from the terminated process.
    DWORD code = 1;
    GetExitCodeProcess(child.hProcess, &code);
    EXPECT_EQ(code, 0u);
}

TEST_F(KillAfterDump, UnopenedHandleFallsBackToTheProcessId) {
    // INVALID_HANDLE_VALUE is also this process's pseudo-handle: it must not
    // be terminated; the target is reached by its id instead.
    config.KillAfterDump = true;
    g_TargetProcess = INVALID_HANDLE_VALUE;
    // If the pseudo-handle were used, this call would end the test program itself, so reaching the
    // next line is part of the check.
    KillTarget(request);
    EXPECT_TRUE(ChildEnded());
}

}  // namespace

namespace {

// The end of the run: it waits for a request whose dump is complete until
// its dump thread has let it go, and for a creator outside the thread list
// until its request exists; a request still writing does not hold it up.
TEST(SettledDumpRequests, WaitForFinishingRequestsAndCreatorsOnly) {
    MonitorConfiguration config;
    InitializeConfiguration(config);
    const LONG liveBefore = g_LiveDumpRequests;

    // Alive but not marked as finishing, this request stays until the end of the test. Each wait
    // below must return in spite of it, which is why the later counts are one higher.
    CCorvaneWriteDump* writing = new CCorvaneWriteDump(config);
    WaitForSettledDumpRequests();  // returns at once

    CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
    InterlockedIncrement(&request->RefCount);  // the dump thread's reference
    MarkDumpRequestFinishing(request);
    // A second count for the same request would keep the number above zero after its release, and
    // the wait below would not end.
    MarkDumpRequestFinishing(request);  // counted once
    EXPECT_EQ(g_FinishingDumpRequests, 1);
    Release(request);  // the creator's
    std::atomic<bool> released{false};
    std::thread dumpThread([&] {
        Sleep(100);
        // Set before the release, because the waiting thread may go on as soon as the last
        // reference is gone and would otherwise still read false.
        released = true;
        Release(request);
    });
    WaitForSettledDumpRequests();
    EXPECT_TRUE(released);
    EXPECT_EQ(g_FinishingDumpRequests, 0);
    EXPECT_EQ(g_LiveDumpRequests, liveBefore + 1);
    dumpThread.join();

    CCorvaneWriteDump* created = nullptr;
    // Called before the thread starts. Inside the thread it might come too late, and the wait
    // would find nothing to wait for.
    BeginRequestCreation();
    std::thread creator([&] {
        Sleep(100);
        created = new CCorvaneWriteDump(config);
        // Has to follow the construction: in the reverse order there would be a moment with
        // neither a creation nor a request to see, and the wait could return too early.
        EndRequestCreation();
    });
    WaitForSettledDumpRequests();
    EXPECT_EQ(g_RequestsInCreation, 0);
    EXPECT_EQ(g_LiveDumpRequests, liveBefore + 2);
    creator.join();
    Release(created);
    Release(writing);
    EXPECT_EQ(g_LiveDumpRequests, liveBefore);
}

}  // namespace

namespace {

// The grace a dump still being written gets before the waiting line: none
// is spent when nothing is alive, the whole of it while a request writes on,
// and only until the request goes when it goes within it.
TEST(SettledDumpRequests, GraceEndsWithTheLastRequest) {
    MonitorConfiguration config;
    InitializeConfiguration(config);
    // The wait looks at the global count, so a request left over from another test would spoil the
    // timing; the test stops here in that case.
    ASSERT_EQ(g_LiveDumpRequests, 0);
    ULONGLONG start = GetTickCount64();
    WaitForDumpRequestsToGo(5000);
    // The allowed grace is 5000 ms, so returning within one second shows that it was not spent.
    EXPECT_LT(GetTickCount64() - start, 1000u);

    CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
    start = GetTickCount64();
    WaitForDumpRequestsToGo(200);
    // The tick count moves in steps of 10 to 16 ms, so a full wait of 200 ms can measure a little
    // less; 180 leaves room for that.
    EXPECT_GE(GetTickCount64() - start, 180u);
    EXPECT_EQ(g_LiveDumpRequests, 1);

    std::thread dumpThread([&] {
        Sleep(100);
        Release(request);
    });
    start = GetTickCount64();
    WaitForDumpRequestsToGo(20000);
    // The request goes after about 100 ms. The bound is wide enough for a busy machine and still
    // well below the 20000 ms that an unnoticed release would cost.
    EXPECT_LT(GetTickCount64() - start, 10000u);
    EXPECT_EQ(g_LiveDumpRequests, 0);
    dumpThread.join();
}

}  // namespace
