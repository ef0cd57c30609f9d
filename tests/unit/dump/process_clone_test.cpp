// Dumps from a snapshot or a reflection clone, through the real dump thread
// and writer, with stand-ins for the platform's snapshot and reflection
// calls and for the library's MiniDumpWriteDump. A suspended copy of this
// test program is the target; the reflection stand-in starts another one
// as each clone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "../support/stdout_capture.h"
#include "dump/debug_help.h"
#include "dump/dump_file.h"
#include "dump/dump_request.h"
#include "dump/dump_thread.h"
#include "dump/dump_trigger.h"
#include "dump/process_clone.h"
#include "dump/target_hold.h"
#include "platform/clone_entry_points.h"
#include "platform/minidump_callback.h"
#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/target_state.h"
#include "../support/folder_files.h"
#include "../support/suspended_copy.h"

namespace {

// Termination is asynchronous, so this allows up to ten seconds for the process to go. A timeout
// and a failed wait both give false.
bool Ended(HANDLE process) {
    return WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
}

// One call of the stand-in MiniDumpWriteDump.
struct WriteCall {
    HANDLE Process;
    DWORD ProcessId;
    DWORD Flags;
    bool FromReflectionMini;     // the small dump's callback was given
    bool TargetReleased;         // CaptureEvent was set when the call began
    bool TargetRunning;          // the target had not ended when the call began
    HRESULT SnapshotAnswer;      // what the callback answered to type 16
};

struct Recorder {
    std::vector<std::string> Events;  // "capture", "free", "reflect" in call order, with "write"
    std::vector<WriteCall> Writes;
    std::vector<ULONG> RoutineTypes;  // callback types that reached the per-kind routine
    DWORD CaptureFlags = 0;
    DWORD ContextFlags = 0;
    HANDLE SnapshotGiven = nullptr;
    HANDLE SnapshotFreed = nullptr;
    bool FailCapture = false;
    DWORD FailSmallDumpWith = 0;  // the small dump (0x1104) fails with this error
    std::vector<HANDLE> Clones;   // our own handles to the clones started
    std::vector<HANDLE> CloneThreads;
    CCorvaneWriteDump* Request = nullptr;
};
Recorder* g_Rec = nullptr;

DWORD WINAPI FakeCapture(HANDLE process, DWORD flags, DWORD context, HANDLE* snapshot) {
    g_Rec->Events.push_back("capture");
    g_Rec->CaptureFlags = flags;
    g_Rec->ContextFlags = context;
    // The attempt is already recorded, but the caller's snapshot handle is left untouched, so it
    // keeps the value it had before the call.
    if (g_Rec->FailCapture) return ERROR_ACCESS_DENIED;
    // The pretend snapshot is a second handle to the target process. Its value differs from
    // target.hProcess, which lets the tests tell a read of the snapshot from a read of the live
    // target.
    DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), snapshot, 0, FALSE, DUPLICATE_SAME_ACCESS);
    g_Rec->SnapshotGiven = *snapshot;
    return 0;
}

DWORD WINAPI FakeFree(HANDLE process, HANDLE snapshot) {
    g_Rec->Events.push_back("free");
    g_Rec->SnapshotFreed = snapshot;
    // The snapshot handle lives in this process's handle table, so it is closed only if the caller
    // names this process as its owner. The call is recorded in either case.
    if (process == GetCurrentProcess()) CloseHandle(snapshot);
    return 0;
}

LONG NTAPI FakeReflection(HANDLE, ULONG flags, PVOID, PVOID, HANDLE, PVOID information) {
    g_Rec->Events.push_back("reflect");
    // Any other flags get a negative status, which means failure, and no clone is started. The
    // "reflect" event is recorded even then.
    if (flags != 2) return static_cast<LONG>(0xC000000D);
    PROCESS_INFORMATION clone = StartSuspendedCopy();
    // The code under test receives clone.hProcess and may close it. This duplicate keeps the
    // process object reachable afterwards, so a test can still ask whether the clone ended, and
    // with which code.
    HANDLE ours = nullptr;
    DuplicateHandle(GetCurrentProcess(), clone.hProcess, GetCurrentProcess(), &ours, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    g_Rec->Clones.push_back(ours);
    g_Rec->CloneThreads.push_back(clone.hThread);
    auto* result = static_cast<ProcessReflectionInformation*>(information);
    result->ReflectionProcessHandle = clone.hProcess;
    result->ReflectionThreadHandle = clone.hThread;
    return 0;
}

// Installed for every dump kind, so RoutineTypes collects the calls of all kinds in one list. It
// leaves the output alone and lets the dump go on.
BOOL CALLBACK RecordingRoutine(PVOID, PMINIDUMP_CALLBACK_INPUT input, PMINIDUMP_CALLBACK_OUTPUT, PVOID) {
    g_Rec->RoutineTypes.push_back(AsDumpInput(input)->CallbackType);
    return TRUE;
}

// Plays the library's side of the callback contract: one question of the given type, with all
// other input fields zero. The caller prepares the output, so it can see what the callback changed
// and what it left.
BOOL Ask(PMINIDUMP_CALLBACK_INFORMATION callback, ULONG type, DumpCallbackOutput& output) {
    DumpCallbackInput input = {};
    input.CallbackType = type;
    return callback->CallbackRoutine(callback->CallbackParam, reinterpret_cast<PMINIDUMP_CALLBACK_INPUT>(&input),
                                     reinterpret_cast<PMINIDUMP_CALLBACK_OUTPUT>(&output));
}

BOOL WINAPI FakeWriteDump(HANDLE process, DWORD pid, HANDLE file, MINIDUMP_TYPE type,
                          PMINIDUMP_EXCEPTION_INFORMATION, PMINIDUMP_USER_STREAM_INFORMATION,
                          PMINIDUMP_CALLBACK_INFORMATION callback) {
    g_Rec->Events.push_back("write");
    WriteCall call = {};
    call.Process = process;
    call.ProcessId = pid;
    call.Flags = static_cast<DWORD>(type);
    call.FromReflectionMini = callback->CallbackRoutine == ReflectionMiniCallback;
    call.TargetReleased = WaitForSingleObject(g_Rec->Request->CaptureEvent.get(), 0) == WAIT_OBJECT_0;
    call.TargetRunning = WaitForSingleObject(g_TargetProcess, 0) == WAIT_TIMEOUT;
    DumpCallbackOutput output = {};
    output.Status = E_FAIL;
    Ask(callback, kIsProcessSnapshotCallback, output);
    call.SnapshotAnswer = output.Status;
    output = {};
    Ask(callback, kModuleCallback, output);
    g_Rec->Writes.push_back(call);

    if (process == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (call.Flags == kReflectionSmallDumpFlags && g_Rec->FailSmallDumpWith != 0) {
        SetLastError(g_Rec->FailSmallDumpWith);
        return FALSE;
    }
    // The smallest whole dump: a header without streams.
    const ULONG32 header[8] = {0x504D444D, 0xA793, 0, 32, 0, 0, 0, 0};
    DWORD written = 0;
    WriteFile(file, header, sizeof(header), &written, nullptr);
    return TRUE;
}

// The search resumes one character after each hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
size_t Count(const std::wstring& text, const std::wstring& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The buffer has the full capacity the configuration expects, not just the length of the text, and
// is zero beyond it. The text with its terminator must fit into chars, or wcscpy_s treats the call
// as an error.
wchar_t* OwnedText(size_t chars, const wchar_t* text) {
    auto* buffer = static_cast<wchar_t*>(calloc(chars, sizeof(wchar_t)));
    wcscpy_s(buffer, chars, text);
    return buffer;
}

class CloneRun : public ::testing::Test {
protected:
    void SetUp() override {
        folder = MakeScratchFolder(L"corvane-clone");

        target = StartSuspendedCopy();
        ASSERT_NE(target.hProcess, nullptr);
        savedProcess = g_TargetProcess;
        savedPid = g_TargetPid;
        g_TargetProcess = target.hProcess;
        g_TargetPid = target.dwProcessId;

        InitializeConfiguration(config);
        config.DumpFolder = OwnedText(kDumpFolderChars, folder.c_str());
        config.DumpName = OwnedText(kDumpNameChars, L"clone");
        config.DumpLimit = 5;
        config.DumpMini = true;
        config.DumpFull = true;
        config.DumpKindCount = 2;

        saved = g_DebugHelp;
        g_DebugHelp.MiniDumpWriteDump = FakeWriteDump;
        g_DebugHelp.DumpTypeFlags[DumpSizeMini] = 0x00469925;
        g_DebugHelp.DumpTypeFlags[DumpSizeFull] = 0x00469927;
        for (auto& routine : g_DebugHelp.Routines.DumpCallbackRoutines) routine = RecordingRoutine;
        g_DebugHelp.Routines.PssCaptureSnapshot = FakeCapture;
        g_DebugHelp.Routines.PssFreeSnapshot = FakeFree;
        g_DebugHelp.Routines.RtlCreateProcessReflection = FakeReflection;
        slots = CreateSemaphoreW(nullptr, 1, 1, nullptr);
        g_DebugHelp.DumpSlots = slots;
        engineWasReady = WaitForSingleObject(g_DumpEngineReadyEvent, 0) == WAIT_OBJECT_0;
        SetEvent(g_DumpEngineReadyEvent);
        g_Rec = &rec;
    }
    void TearDown() override {
        g_Rec = nullptr;
        g_DebugHelp = saved;
        CloseHandle(slots);
        if (!engineWasReady) ResetEvent(g_DumpEngineReadyEvent);
        g_TargetProcess = savedProcess;
        g_TargetPid = savedPid;
        TerminateProcess(target.hProcess, 0);
        CloseHandle(target.hThread);
        CloseHandle(target.hProcess);
        for (HANDLE clone : rec.Clones) {
            TerminateProcess(clone, 0);
            CloseHandle(clone);
        }
        RemoveFolderAndFiles(folder);
    }

    // One manual request through StartDump, the dump thread and the writer.
    std::wstring Run() {
        // Capturing starts before the request exists, so messages from its whole life are in the
        // returned text.
        StdoutCapture capture;
        CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
        // Must be set before the trigger: the dump thread may reach FakeWriteDump at once, and
        // that reads the request's CaptureEvent.
        rec.Request = request;
        EXPECT_EQ(TriggerManual(request), S_OK);
        WaitForDumpComplete(request);
        // The dump thread lets go of its reference right after completion.
        for (int i = 0; i < 500 && request->RefCount > 1; ++i) Sleep(10);
        // Checked while this function still holds its reference, since the request may be gone
        // after Release. It holds for all tests of the fixture, including those where the capture
        // failed or none was made.
        EXPECT_EQ(request->Snapshot, nullptr);
        // Cleared before the last reference is dropped, so the recorder never points to a
        // destroyed request.
        rec.Request = nullptr;
        Release(request);
        return capture.Finish();
    }

    std::wstring folder;
    PROCESS_INFORMATION target = {};
    HANDLE savedProcess = INVALID_HANDLE_VALUE;
    DWORD savedPid = 0;
    MonitorConfiguration config;
    DebugHelpEngine saved;
    HANDLE slots = nullptr;
    bool engineWasReady = false;
    Recorder rec;
};

TEST_F(CloneRun, SnapshotOneCaptureForEveryKindFreedAfterTheLast) {
    config.ClonePss = true;
    std::wstring out = Run();

    EXPECT_EQ(rec.Events, (std::vector<std::string>{"capture", "write", "write", "free"}));
    EXPECT_EQ(rec.CaptureFlags, 0xAC0003FDu);
    EXPECT_EQ(rec.ContextFlags, 0x0010001Fu);
    EXPECT_EQ(rec.SnapshotFreed, rec.SnapshotGiven);
    // Fatal on purpose, because the loop below indexes both entries.
    ASSERT_EQ(rec.Writes.size(), 2u);
    const DWORD flags[] = {0x00469925, 0x00469927};
    for (size_t i = 0; i < 2; ++i) {
        const WriteCall& call = rec.Writes[i];
        EXPECT_EQ(call.Process, rec.SnapshotGiven) << i;  // the snapshot, not the target
        EXPECT_EQ(call.ProcessId, target.dwProcessId) << i;
        EXPECT_EQ(call.Flags, flags[i]) << i;
        EXPECT_TRUE(call.TargetReleased) << "the target waited for the write " << i;
        // S_FALSE is how a callback tells the library that the handle it was given is a snapshot
        // and not a process.
        EXPECT_EQ(call.SnapshotAnswer, S_FALSE) << i;
    }
    // The snapshot question is answered by the wrapper; everything else
    // reaches the kind's routine through the writer's callback.
    EXPECT_EQ(std::count(rec.RoutineTypes.begin(), rec.RoutineTypes.end(), ULONG{kIsProcessSnapshotCallback}), 0);
    EXPECT_EQ(std::count(rec.RoutineTypes.begin(), rec.RoutineTypes.end(), ULONG{kModuleCallback}), 2);

    // Mini is written first, but the expected list is in name order, where Full comes before Mini.
    EXPECT_EQ(FilesIn(folder), (std::vector<std::wstring>{L"clone_Full.dmp", L"clone_Mini.dmp"}));
    EXPECT_EQ(Count(out, L"]Dump 1 complete: "), 2u) << out;
    // The measured time differs from run to run, so the search starts right after the number.
    // HoldLine checks the wording together with its numbers.
    EXPECT_EQ(Count(out, L" seconds, for the snapshot capture; this file was read from the snapshot\n"), 2u) << out;
}

TEST_F(CloneRun, SnapshotCaptureFailedEveryKindFailsAndTheTargetWaits) {
    config.ClonePss = true;
    rec.FailCapture = true;
    std::wstring out = Run();

    EXPECT_EQ(rec.Events, (std::vector<std::string>{"capture", "write", "write"}));  // nothing to free
    // The writer is still called once per kind after a failed capture. Each kind therefore reports
    // its own error, and none falls back to reading the live target.
    ASSERT_EQ(rec.Writes.size(), 2u);
    for (const WriteCall& call : rec.Writes) {
        EXPECT_EQ(call.Process, nullptr);
        EXPECT_FALSE(call.TargetReleased);  // released only after the kinds
    }
    // ERROR_INVALID_HANDLE is 6, and as an HRESULT it becomes 0x80070006. Two kinds give two such
    // lines.
    EXPECT_EQ(Count(out, L"]Dump 1 error: Error writing dump file: 0x80070006\n"), 2u) << out;
    // A snapshot is not a process: the running target is not reported gone.
    EXPECT_EQ(out.find(L"no longer running"), std::wstring::npos) << out;
    EXPECT_EQ(out.find(L"complete"), std::wstring::npos) << out;
    EXPECT_TRUE(FilesIn(folder).empty());
}

// -k ends the target once the dump is whole, not at the capture: a write
// that fails after it would lose both the dump and the process.
TEST_F(CloneRun, SnapshotKillAfterDumpEndsTheTargetAfterTheWholeDump) {
    config.ClonePss = true;
    config.KillAfterDump = true;
    std::wstring out = Run();

    ASSERT_EQ(rec.Writes.size(), 2u);
    for (const WriteCall& call : rec.Writes) {
        // The target is suspended and cannot exit by itself. Running at the start of both writes
        // and ended after Run, it can only have been terminated after the second write began.
        EXPECT_TRUE(call.TargetRunning);
        EXPECT_TRUE(call.TargetReleased);
        EXPECT_EQ(call.Process, rec.SnapshotGiven);
    }
    EXPECT_TRUE(Ended(target.hProcess));
    EXPECT_EQ(Count(out, L"]Dump 1 complete: "), 2u) << out;
    EXPECT_EQ(out.find(L"not killed"), std::wstring::npos) << out;
    EXPECT_EQ(FilesIn(folder).size(), 2u);
}

TEST_F(CloneRun, SnapshotKillAfterDumpLeavesTheTargetWhenTheDumpFailed) {
    config.ClonePss = true;
    config.KillAfterDump = true;
    rec.FailCapture = true;
    std::wstring out = Run();

    EXPECT_EQ(WaitForSingleObject(target.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "target killed";
    EXPECT_EQ(Count(out, L"]Dump 1 info: Process not killed (-k): the dump was not written whole. "
                         L"It is left running.\n"),
              1u)
        << out;
    EXPECT_TRUE(FilesIn(folder).empty());
}

TEST_F(CloneRun, ReflectionWritesTwoFilesPerKindFromOneCloneEach) {
    config.CloneReflection = true;
    std::wstring out = Run();

    EXPECT_EQ(rec.Events,
              (std::vector<std::string>{"reflect", "write", "write", "reflect", "write", "write"}));
    ASSERT_EQ(rec.Writes.size(), 4u);
    ASSERT_EQ(rec.Clones.size(), 2u);
    const DWORD kindFlags[] = {0x00469925, 0x00469927};
    for (size_t kind = 0; kind < 2; ++kind) {
        // Each kind contributes a pair of writes, small dump first: kind 0 has entries 0 and 1,
        // kind 1 has entries 2 and 3.
        const WriteCall& small = rec.Writes[2 * kind];
        const WriteCall& clone = rec.Writes[2 * kind + 1];
        EXPECT_EQ(small.Process, target.hProcess) << kind;
        EXPECT_EQ(small.ProcessId, target.dwProcessId) << kind;
        EXPECT_EQ(small.Flags, 0x00001104u) << kind;
        EXPECT_TRUE(small.FromReflectionMini) << kind;
        // Compared by process id, because the writer used its own handle to the clone while the
        // recorder holds a duplicate with another value. The id can still be read after the clone
        // has ended, as long as that duplicate is open.
        EXPECT_EQ(clone.ProcessId, GetProcessId(rec.Clones[kind])) << kind;
        EXPECT_EQ(clone.Flags, kindFlags[kind]) << kind;
        EXPECT_FALSE(clone.FromReflectionMini) << kind;
        EXPECT_TRUE(clone.TargetReleased) << kind;  // released after the small dump
        EXPECT_TRUE(Ended(rec.Clones[kind])) << "clone " << kind << " left running";
    }
    // Only the first small dump can find the target still waiting. By the second kind's turn, the
    // first clone write has already seen it released.
    EXPECT_FALSE(rec.Writes[0].TargetReleased);
    // The small dump's callback writes no module and reaches no routine.
    EXPECT_EQ(std::count(rec.RoutineTypes.begin(), rec.RoutineTypes.end(), ULONG{kModuleCallback}), 2);

    EXPECT_EQ(FilesIn(folder), (std::vector<std::wstring>{L"clone_Full.DbgCfg.dmp", L"clone_Full.dmp",
                                                          L"clone_Mini.DbgCfg.dmp", L"clone_Mini.dmp"}));
    EXPECT_EQ(Count(out, L"]Dump 1 complete: "), 4u) << out;
    EXPECT_EQ(Count(out, L" seconds, for the clone creation and this small dump of the live process\n"), 2u) << out;
    EXPECT_EQ(Count(out, L" seconds, for the clone creation and the small dump; this file was read from the clone\n"),
              2u)
        << out;
}

TEST_F(CloneRun, ReflectionFailedSmallDumpStillEndsTheClone) {
    config.CloneReflection = true;
    config.DumpFull = false;
    config.DumpKindCount = 1;
    // ERROR_PARTIAL_COPY is 299, or 0x12B, and reaches the output as 0x8007012B.
    rec.FailSmallDumpWith = ERROR_PARTIAL_COPY;
    std::wstring out = Run();

    EXPECT_EQ(rec.Events, (std::vector<std::string>{"reflect", "write"}));  // no clone dump
    ASSERT_EQ(rec.Clones.size(), 1u);
    EXPECT_TRUE(Ended(rec.Clones[0]));
    // Starts at 1 so that a failed query cannot pass for exit code 0. The clone never ran, so a
    // code of 0 has to come from its termination.
    DWORD code = 1;
    GetExitCodeProcess(rec.Clones[0], &code);
    EXPECT_EQ(code, 0u);
    EXPECT_NE(out.find(L"]Dump 1 error: Error writing dump file: 0x8007012B\n"), std::wstring::npos) << out;
    // The failed small dump is deleted, and the clone file, never written, with it.
    EXPECT_TRUE(FilesIn(folder).empty());
}

TEST_F(CloneRun, ReflectionUnavailableFailsTheKindAloud) {
    config.CloneReflection = true;
    config.DumpFull = false;
    config.DumpKindCount = 1;
    g_DebugHelp.Routines.RtlCreateProcessReflection = nullptr;
    // TearDown restores g_DebugHelp but not this global, so the test saves it and puts it back
    // itself. With the pointer cleared and the source returning an empty set, neither place offers
    // a reflection call.
    const CloneEntrySource savedSource = g_CloneEntrySource;
    g_CloneEntrySource = [] { return CloneEntryPoints{}; };
    std::wstring out = Run();
    g_CloneEntrySource = savedSource;

    // The kind fails before the writer is reached, so no small dump of the live process is
    // attempted without a clone.
    EXPECT_TRUE(rec.Writes.empty());
    EXPECT_NE(out.find(L"]Dump 1 error: Error writing dump file: 0x80004002\n"), std::wstring::npos) << out;
    EXPECT_TRUE(FilesIn(folder).empty());
}

TEST(ReflectionMiniCallback, EveryThreadNoModule) {
    const struct {
        ULONG type;
        ULONG firstField;  // what the callback leaves in the output's first field
    } cases[] = {
        {kModuleCallback, 0},         {kIncludeModuleCallback, 0}, {kThreadCallback, 0x7F},
        {kThreadExCallback, 0x7F},    {kIncludeThreadCallback, 0x7F}, {kReadMemoryFailureCallback, 0},
        {kMemoryCallback, 0xABCD},    // untouched
    };
    for (const auto& c : cases) {
        DumpCallbackInput input = {};
        input.CallbackType = c.type;
        DumpCallbackOutput output = {};
        // A marker that none of the other expected values equals. It separates a field the
        // callback set to 0 from one it never touched, as with kMemoryCallback.
        output.FirstField = 0xABCD;
        EXPECT_TRUE(ReflectionMiniCallback(nullptr, reinterpret_cast<PMINIDUMP_CALLBACK_INPUT>(&input),
                                           reinterpret_cast<PMINIDUMP_CALLBACK_OUTPUT>(&output)));
        EXPECT_EQ(output.FirstField, c.firstField) << c.type;
    }
    DumpCallbackInput input = {};
    input.CallbackType = kIncludeVmRegionCallback;
    DumpCallbackOutput output = {};
    ReflectionMiniCallback(nullptr, reinterpret_cast<PMINIDUMP_CALLBACK_INPUT>(&input),
                           reinterpret_cast<PMINIDUMP_CALLBACK_OUTPUT>(&output));
    // The output started as all zero, so a true value here was set by the callback.
    EXPECT_TRUE(output.Continue);
}

TEST(HoldLine, WordingByRoadAndStop) {
    auto facts = [](HoldRoad road, TargetStop stop, bool ended) {
        HoldFacts f;
        f.Road = road;
        f.Stop = stop;
        f.StopEnded = ended;
        f.StoppedSeconds = 4.25;
        f.ReadSeconds = 2.5;
        f.CloneSeconds = 0.0125;
        return f;
    };
    const struct {
        HoldFacts facts;
        const wchar_t* text;
    } cases[] = {
        {facts(HoldRoad::Live, TargetStop::None, false),
         L"at most 2.500 seconds, while the library read the live process (stopped only where the library suspends "
         L"its threads)\n"},
        {facts(HoldRoad::Snapshot, TargetStop::None, false),
         L"at most 0.013 seconds, for the snapshot capture; this file was read from the snapshot\n"},
        {facts(HoldRoad::ReflectionSmall, TargetStop::None, false),
         L"at most 0.013 seconds, for the clone creation and this small dump of the live process\n"},
        {facts(HoldRoad::ReflectionClone, TargetStop::None, false),
         L"at most 0.013 seconds, for the clone creation and the small dump; this file was read from the clone\n"},
        // In a debug event: the first live file releases it.
        {facts(HoldRoad::Live, TargetStop::UntilCapture, false),
         L"4.250 seconds, stopped in its debug event since it arrived; it goes on now\n"},
        // A later live file after the release is a live read.
        {facts(HoldRoad::Live, TargetStop::UntilCapture, true),
         L"at most 2.500 seconds, while the library read the live process (stopped only where the library suspends "
         L"its threads)\n"},
        {facts(HoldRoad::Snapshot, TargetStop::UntilCapture, true),
         L"4.250 seconds, stopped in its debug event from its arrival to its release; this file was read from the "
         L"snapshot\n"},
        // Events that wait for every file keep the target stopped throughout.
        {facts(HoldRoad::Live, TargetStop::UntilComplete, false),
         L"4.250 seconds so far, stopped in its debug event since it arrived, until every file of this dump is "
         L"written\n"},
        {facts(HoldRoad::ReflectionClone, TargetStop::UntilComplete, false),
         L"4.250 seconds so far, stopped in its debug event since it arrived, until every file of this dump is "
         L"written; this file was read from the clone\n"},
        {facts(HoldRoad::Live, TargetStop::Crashed, false),
         L"at least 4.250 seconds, stopped by its crash until this run ends\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ComposeHoldText(c.facts), c.text);
}

}  // namespace
