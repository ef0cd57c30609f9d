#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "../support/stdout_capture.h"
#include "../support/suspended_copy.h"
#include "dump/debug_help.h"
#include "dump/dump_check.h"
#include "dump/dump_file.h"
#include "dump/dump_request.h"
#include "dump/dump_writer.h"
#include "dump/miniplus_callback.h"
#include "platform/minidump_callback.h"
#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/target_state.h"

namespace {

// --- pure helpers ---

TEST(WriterMegabytes, UnitsOf1024000RoundedUp) {
    // A unit is 1024000 bytes, neither 1000000 nor 1048576, and any remainder counts as a whole
    // unit. So 1048576 bytes gives 2, and 0xFF000000 is 4278190080 bytes, or 4177.92 units, which
    // gives 4178.
    const struct {
        ULONG64 bytes;
        LONG megabytes;
    } cases[] = {
        {0, 0}, {1, 1}, {1024000, 1}, {1024001, 2}, {1048576, 2}, {2048000, 2}, {0xFF000000ull, 4178},
    };
    for (const auto& c : cases) EXPECT_EQ(MegabytesForStatus(c.bytes), c.megabytes) << c.bytes;
}

TEST(WriterComment, CommandLineTriggerAndCloneNotes) {
    // Each note stands on a line of its own after the command line. The trigger text brings its
    // own "*** " prefix, while the command line gets one added.
    EXPECT_EQ(ComposeDumpComment(L"corvane.exe -ma 42", L"*** Manual dump", false, false),
              L"\n*** corvane.exe -ma 42\n*** Manual dump");
    // An empty trigger and a null trigger both leave the trigger line out, with no blank line in
    // its place. The two flags at the end choose the snapshot note or the reflection note.
    EXPECT_EQ(ComposeDumpComment(L"corvane.exe -ma 42", L"", false, false), L"\n*** corvane.exe -ma 42");
    EXPECT_EQ(ComposeDumpComment(L"corvane.exe -ma 42", nullptr, true, false),
              L"\n*** corvane.exe -ma 42\n*** via Process Snapshot");
    EXPECT_EQ(ComposeDumpComment(L"c -dc \"note\"", L"*** Timed dump (5 seconds)", false, true),
              L"\n*** c -dc \"note\"\n*** Timed dump (5 seconds)\n*** via Process Reflection");
}

TEST(WriterProcessTree, ThreeProcessesByteForByte) {
    // The entries cover a root process, a child with a parent id and a process with an empty name,
    // which must still produce a full entry.
    std::vector<ProcessTreeEntry> entries = {{4, 0, L"System"}, {108, 4, L"smss.exe"}, {0, 0, L""}};
    std::vector<BYTE> block = EncodeProcessTree(entries);
    // An entry is a 2-byte size, a 4-byte pid, a 4-byte parent pid and a zero-terminated UTF-16
    // name, packed without padding. The size counts the whole entry: 12 bytes plus 2 for each
    // character, so "System" takes 12 + 12 = 24. The leading total counts its own 4 bytes too: 4 +
    // 24 + 28 + 12 = 68.
    const std::vector<BYTE> expected = {
        68, 0, 0, 0,                                                      // total
        24, 0, 4, 0, 0, 0, 0, 0, 0, 0,                                     // System: size, pid, parent
        'S', 0, 'y', 0, 's', 0, 't', 0, 'e', 0, 'm', 0, 0, 0,
        28, 0, 108, 0, 0, 0, 4, 0, 0, 0,                                   // smss.exe
        's', 0, 'm', 0, 's', 0, 's', 0, '.', 0, 'e', 0, 'x', 0, 'e', 0, 0, 0,
        12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                               // idle: no name
    };
    EXPECT_EQ(block, expected);
}

TEST(WriterProcessTree, LiveSystemHoldsThisProcess) {
    const std::vector<BYTE> stream = BuildProcessTreeStream();
    ASSERT_FALSE(stream.empty());
    const BYTE* block = stream.data();
    ULONG total = 0;
    memcpy(&total, block, 4);
    ASSERT_GT(total, 4u);
    bool found = false;
    for (ULONG at = 4; at < total;) {
        USHORT size = 0;
        DWORD pid = 0;
        memcpy(&size, block + at, 2);
        memcpy(&pid, block + at + 2, 4);
        ASSERT_GE(size, 12);
        ASSERT_LE(at + size, total);
        if (pid == GetCurrentProcessId()) {
            std::wstring name(reinterpret_cast<const wchar_t*>(block + at + 10), (size - 12) / 2);
            EXPECT_EQ(name, L"unit_dump.exe");
            found = true;
        }
        at += size;
    }
    EXPECT_TRUE(found);
}

TEST(WriterSpace, RootOfPathOrOfCurrentFolder) {
    // The file need not exist, since only the root of its path matters. A relative path falls back
    // to the current folder, and a drive that can't be queried gives 0. The last case needs a
    // machine without a Q: drive.
    EXPECT_GT(GetAvailableSpace(L"C:\\windows\\no-such-file.dmp"), 0u);
    EXPECT_GT(GetAvailableSpace(L".\\relative.dmp"), 0u);
    EXPECT_EQ(GetAvailableSpace(L"Q:\\no-such-drive\\x.dmp"), 0u);
}

// A dump routine that answers every callback with the "limit passed" signal: the size is the
// marker 0xFFFFFFFF and the base carries the total, not an address.
BOOL CALLBACK SignalLimit(PVOID, PMINIDUMP_CALLBACK_INPUT, PMINIDUMP_CALLBACK_OUTPUT output, PVOID) {
    AsDumpOutput(output)->MemoryBase = 0x123456789ull;
    AsDumpOutput(output)->MemorySize = 0xFFFFFFFFu;
    return TRUE;
}

// --- the dump callback and the worker, with a request of their own ---

class WriterRequest : public ::testing::Test {
protected:
    void SetUp() override {
        InitializeConfiguration(config);
        config.DumpMini = true;
        config.DumpKindCount = 1;
        request = new CCorvaneWriteDump(config);
        request->DumpNumber = 3;
        context.Request = request;
        saved = g_DebugHelp;
        for (auto& routine : g_DebugHelp.Routines.DumpCallbackRoutines) routine = nullptr;
        g_DebugHelp.DumpTypeFlags[DumpSizeMini] = 0x00469925;
        g_DebugHelp.DumpTypeFlags[DumpSizeFull] = 0x00469927;
    }
    void TearDown() override {
        Release(request);
        g_DebugHelp = saved;
    }

    BOOL Callback(ULONG type, DumpCallbackInput& input, DumpCallbackOutput& output) {
        input.CallbackType = type;
        return WriteDumpCallback(&context, reinterpret_cast<PMINIDUMP_CALLBACK_INPUT>(&input),
                                 reinterpret_cast<PMINIDUMP_CALLBACK_OUTPUT>(&output));
    }
    BOOL Memory(ULONG64 base, ULONG size, DumpCallbackOutput& output) {
        DumpCallbackInput input = {};
        output = {};
        output.MemoryBase = base;
        output.MemorySize = size;
        return Callback(kMemoryCallback, input, output);
    }
    BOOL Cancel(DumpCallbackOutput& output) {
        DumpCallbackInput input = {};
        output = {};
        return Callback(kCancelCallback, input, output);
    }
    BOOL Region(ULONG64 base, ULONG64 size, DumpCallbackOutput& output) {
        DumpCallbackInput input = {};
        output = {};
        output.VmRegion.BaseAddress = base;
        output.VmRegion.RegionSize = size;
        return Callback(kIncludeVmRegionCallback, input, output);
    }

    MonitorConfiguration config;
    CCorvaneWriteDump* request = nullptr;
    // The file being written: what the callback and the worker are handed.
    DumpContext context;
    DebugHelpEngine saved;
};

TEST_F(WriterRequest, MemoryCountedUntilTheLimitThenRefused) {
    context.Kind = DumpSizeCustom;
    DumpCallbackOutput out;
    EXPECT_TRUE(Memory(0x100000000ull, 0x80000000u, out));
    EXPECT_EQ(out.MemorySize, 0x80000000u);  // below the limit: kept
    EXPECT_FALSE(context.Attempt.SizeLimitHit);
    Cancel(out);
    EXPECT_FALSE(out.Cancel);
    EXPECT_TRUE(out.CheckCancel);  // cancel callbacks keep coming

    EXPECT_TRUE(Memory(0x200000000ull, 0x7F000001u, out));  // total 0xFF000001
    EXPECT_TRUE(context.Attempt.SizeLimitHit);
    EXPECT_EQ(out.MemoryBase, 0u);
    EXPECT_EQ(out.MemorySize, 0u);
    EXPECT_EQ(context.Attempt.BytesCounted, 0xFF000001ull);

    // Past the limit nothing more is taken, and the next cancel callback cancels.
    EXPECT_TRUE(Memory(0x300000000ull, 0x1000u, out));
    EXPECT_EQ(out.MemorySize, 0u);
    EXPECT_EQ(context.Attempt.BytesCounted, 0xFF000001ull);
    EXPECT_TRUE(Cancel(out));
    EXPECT_TRUE(out.Cancel);
}

TEST_F(WriterRequest, RoutineLimitSignalCarriesItsTotal) {
    // A routine reports "limit passed" as size 0xFFFFFFFF with its total as base.
    RegisterDumpCallback(DumpSizeMiniPlus, SignalLimit);
    context.Kind = DumpSizeMiniPlus;
    DumpCallbackOutput out;
    EXPECT_TRUE(Memory(0x1000, 0x1000, out));  // the routine's answer goes to the library
    EXPECT_TRUE(context.Attempt.SizeLimitHit);
    EXPECT_EQ(context.Attempt.BytesCounted, 0x123456789ull);
    EXPECT_EQ(out.MemoryBase, 0u);
    EXPECT_EQ(out.MemorySize, 0u);
}

TEST_F(WriterRequest, CancelOnQuitTimeoutOrLimit) {
    context.Kind = DumpSizeMini;
    DumpCallbackOutput out;
    config.AvoidTimeout = 5000;
    Cancel(out);
    EXPECT_FALSE(out.Cancel);
    request->CreatedTick = GetTickCount() - 5001;
    EXPECT_TRUE(Cancel(out));
    EXPECT_TRUE(out.Cancel);
    // Across the wrap of the tick count the elapsed time still decides.
    request->CreatedTick = GetTickCount() + 0x10;  // "created" after now: elapsed is huge
    Cancel(out);
    EXPECT_TRUE(out.Cancel);
    config.AvoidTimeout = 0;
    Cancel(out);
    EXPECT_FALSE(out.Cancel);
}

TEST_F(WriterRequest, EstimateLineOnceWhenRegionBasesGoBack) {
    context.Kind = DumpSizeMini;
    DumpCallbackOutput out;
    StdoutCapture capture;
    EXPECT_TRUE(Region(0x10000, 0x200000, out));
    EXPECT_TRUE(out.Continue);
    Region(0x20000000, 0x300000, out);
    Region(0x5000, 0x100000, out);   // goes back: estimate of 5 MB counted so far
    Region(0x1000, 0x100000, out);   // printed once only
    std::wstring text = capture.Finish();
    EXPECT_NE(text.find(L"]Dump 3 writing: Estimated dump file size is 6 MB.\n"), std::wstring::npos) << text;
    EXPECT_EQ(text.find(L"Estimated", text.find(L"Estimated") + 1), std::wstring::npos) << text;
    EXPECT_TRUE(context.Attempt.EstimatePrinted);
    EXPECT_EQ(context.Attempt.BytesCounted, 0x500000ull);
    EXPECT_EQ(context.Attempt.LastRegionBase, 0x1000ull);
}

TEST_F(WriterRequest, KernelHandleStatusWorkersAndReadFailure) {
    config.KernelDump = true;
    config.CompressionWorkers = 3;
    CreateDumpFiles(request->Files, *request->Configuration);
    DumpFile* file = request->Files[DumpSizeMini].get();
    ASSERT_NE(file, nullptr);
    HANDLE fakeKernel = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x1234));
    file->KernelHandle.reset(fakeKernel);
    context.Kind = DumpSizeMini;

    DumpCallbackInput in = {};
    DumpCallbackOutput out = {};
    Callback(kWriteKernelMinidumpCallback, in, out);
    EXPECT_EQ(out.Handle, fakeKernel);

    in = {};
    in.Status = static_cast<HRESULT>(0xD0000022);
    Callback(kKernelMinidumpStatusCallback, in, out);
    EXPECT_EQ(static_cast<DWORD>(file->KernelResult), 0xD0000022u);

    out = {};
    Callback(kCompressionWorkersCallback, in, out);
    EXPECT_EQ(out.FirstField, 3u);

    StdoutCapture capture;
    in = {};
    in.ReadMemoryFailure = {0x7FF612340000ull, 0x1000, static_cast<HRESULT>(0x8007012B)};
    out = {};
    out.Status = E_FAIL;
    Callback(kReadMemoryFailureCallback, in, out);
    EXPECT_EQ(out.Status, S_OK);
    EXPECT_EQ(capture.Finish(), L"ReadMemoryFailureCallback: Offset: 7ff612340000 Bytes: 0x1000 Result: 0x8007012b\n");

    file->KernelHandle.release();  // not a real handle: nothing to close
}

// A stand-in for the library's MiniDumpWriteDump, scripted per test.
struct FakeLibrary {
    // The worker tests set these switches before calling the worker. The vectors gain one element
    // for each library call that records it, so their length also shows how many attempts were
    // made.
    std::vector<DWORD> flagsSeen;
    std::vector<LONGLONG> positionsSeen;
    DWORD rejectIpt = 0;          // fail with E_INVALIDARG while IPT is asked for
    bool hitLimit = false;        // drive the callback past the size limit, then cancel
    DWORD failWith = 0;           // fail every call with this error
    bool mapThenInvalid = false;  // without full memory: a thread callback, then E_INVALIDARG
    std::vector<bool> mapAtStart; // whether the MiniPlus state held a map when a call began
    MiniPlusCallbackState* state = nullptr;
    bool truncated = false;       // report success for a dump cut short
    int memoryCalls = 0;          // memory callbacks before a successful write
};
FakeLibrary* g_Fake = nullptr;

// The smallest whole dump: a header with no streams. Cut short, its one
// stream ends past the end of the file.
std::string HeaderOnlyDump(bool truncated) {
    // The first four fields are the signature, the version, the number of streams and the offset
    // of the stream directory, which is 32, right after the header. With one stream the 12-byte
    // directory entry would end at 32 + 12 = 44, past the 32 bytes written.
    const ULONG32 fields[8] = {0x504D444D, 0xA793, truncated ? 1u : 0u, 32, 0, 0, 0, 0};
    return std::string(reinterpret_cast<const char*>(fields), sizeof(fields));
}

// Takes the place of MiniDumpWriteDump. It records the call first, then tries the scripted
// failures in a fixed order, and writes the small dump only if none applies. Failures follow the
// library's convention: FALSE, with the reason in the last error, as an HRESULT or a plain Win32
// code.
BOOL WINAPI FakeWriteDump(HANDLE process, DWORD, HANDLE file, MINIDUMP_TYPE type, PMINIDUMP_EXCEPTION_INFORMATION,
                          PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION callback) {
    const DWORD flags = static_cast<DWORD>(type);
    g_Fake->flagsSeen.push_back(flags);
    LARGE_INTEGER zero = {}, position = {};
    // Moving by zero from the current position reads the position without changing it. This shows
    // whether the worker rewound the file before the call.
    SetFilePointerEx(file, zero, &position, FILE_CURRENT);
    g_Fake->positionsSeen.push_back(position.QuadPart);
    if (g_Fake->state != nullptr) g_Fake->mapAtStart.push_back(g_Fake->state->Map != nullptr);
    // Bit 0x2 is MiniDumpWithFullMemory. A restart with full memory therefore skips this branch
    // and can succeed.
    if (g_Fake->mapThenInvalid && !(flags & 0x2)) {
        auto input = std::make_unique<DumpCallbackInput>();
        DumpCallbackOutput output = {};
        input->ProcessHandle = process;
        input->CallbackType = kThreadCallback;
        callback->CallbackRoutine(callback->CallbackParam, reinterpret_cast<PMINIDUMP_CALLBACK_INPUT>(input.get()),
                                  reinterpret_cast<PMINIDUMP_CALLBACK_OUTPUT>(&output));
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    if (g_Fake->failWith) {
        SetLastError(g_Fake->failWith);
        return FALSE;
    }
    if (g_Fake->rejectIpt && (flags & 0x00400000)) {
        SetLastError(g_Fake->rejectIpt);
        return FALSE;
    }
    DWORD written = 0;
    if (g_Fake->hitLimit && !(flags & 0x2)) {
        // These 7 bytes move the file position, so an attempt that was not rewound would start at
        // 7 instead of 0.
        WriteFile(file, "partial", 7, &written, nullptr);
        DumpCallbackInput input = {};
        DumpCallbackOutput output = {};
        input.CallbackType = kMemoryCallback;
        for (int i = 0; i < 2; ++i) {
            // The range is filled in again on each pass because a refused range comes back zeroed.
            // Two ranges of 0x80000000 bytes add up to 0x100000000, which passes the limit on the
            // second one.
            output.MemoryBase = 0x100000000ull;
            output.MemorySize = 0x80000000u;
            callback->CallbackRoutine(callback->CallbackParam, reinterpret_cast<PMINIDUMP_CALLBACK_INPUT>(&input),
                                      reinterpret_cast<PMINIDUMP_CALLBACK_OUTPUT>(&output));
        }
        input.CallbackType = kCancelCallback;
        output = {};
        callback->CallbackRoutine(callback->CallbackParam, reinterpret_cast<PMINIDUMP_CALLBACK_INPUT>(&input),
                                  reinterpret_cast<PMINIDUMP_CALLBACK_OUTPUT>(&output));
        // The dump stops only if the callback asks for it, as with the real library. Otherwise the
        // call falls through and writes a complete dump.
        if (output.Cancel) {
            SetLastError(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_CANCELLED)));
            return FALSE;
        }
    }
    for (int i = 0; i < g_Fake->memoryCalls; ++i) {
        DumpCallbackInput input = {};
        DumpCallbackOutput output = {};
        input.CallbackType = kMemoryCallback;
        callback->CallbackRoutine(callback->CallbackParam, reinterpret_cast<PMINIDUMP_CALLBACK_INPUT>(&input),
                                  reinterpret_cast<PMINIDUMP_CALLBACK_OUTPUT>(&output));
    }
    const std::string dump = HeaderOnlyDump(g_Fake->truncated);
    WriteFile(file, dump.data(), static_cast<DWORD>(dump.size()), &written, nullptr);
    return TRUE;
}

class WriterWorker : public WriterRequest {
protected:
    void SetUp() override {
        WriterRequest::SetUp();
        path = MakeTempFile(L"cvw");
        file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        g_Fake = &fake;
        g_DebugHelp.MiniDumpWriteDump = FakeWriteDump;
        callback = {WriteDumpCallback, &context};
    }
    void TearDown() override {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        DeleteFileW(path.c_str());
        g_Fake = nullptr;
        WriterRequest::TearDown();
    }
    DWORD Write(DumpSize kind, DWORD flags) {
        context.SelectionKind = kind == DumpSizeMiniPlus || kind == DumpSizeCustom || kind == DumpSizeCallback;
        context.Kind = kind;
        return static_cast<DWORD>(WriteDumpWorker(context, file, GetCurrentProcess(), GetCurrentProcessId(), flags,
                                                  nullptr, nullptr, &callback));
    }
    std::string Contents() {
        FlushFileBuffers(file);
        std::string data;
        if (FILE* in = _wfopen(path.c_str(), L"rb")) {
            char chunk[256];
            size_t n;
            while ((n = fread(chunk, 1, sizeof(chunk), in)) > 0) data.append(chunk, n);
            fclose(in);
        }
        return data;
    }

    FakeLibrary fake;
    std::wstring path;
    HANDLE file = INVALID_HANDLE_VALUE;
    MINIDUMP_CALLBACK_INFORMATION callback = {};
};

TEST_F(WriterWorker, InvalidArgumentRetriesOnceWithoutIpt) {
    fake.rejectIpt = static_cast<DWORD>(E_INVALIDARG);
    StdoutCapture capture;
    EXPECT_EQ(Write(DumpSizeFull, 0x00469927), 0u);
    std::wstring text = capture.Finish();
    // The retry clears only bit 0x00400000, the IPT trace flag, and leaves the other flags as they
    // were: 0x00469927 becomes 0x00069927.
    EXPECT_EQ(fake.flagsSeen, (std::vector<DWORD>{0x00469927, 0x00069927}));
    EXPECT_EQ(text.find(L"Error"), std::wstring::npos) << text;
    // The 32 bytes written round up to 1 MB. The line may appear once only, and the rejected first
    // attempt must leave no error text, since the retry succeeded.
    const std::wstring complete = L"]Dump 3 complete: 1 MB written in ";
    size_t first = text.find(complete);
    EXPECT_NE(first, std::wstring::npos) << text;
    EXPECT_EQ(text.find(L"complete", first + complete.size()), std::wstring::npos) << text;
    EXPECT_EQ(Contents(), HeaderOnlyDump(false));
}

TEST_F(WriterWorker, MiniPlusPastTheLimitRestartsWithFullMemory) {
    fake.hitLimit = true;
    StdoutCapture capture;
    EXPECT_EQ(Write(DumpSizeMiniPlus, 0x00001925), 0u);
    std::wstring text = capture.Finish();
    EXPECT_EQ(fake.flagsSeen, (std::vector<DWORD>{0x00001925, 0x00001927}));
    // The restart rewinds the file: the partial write is gone.
    EXPECT_EQ(fake.positionsSeen, (std::vector<LONGLONG>{0, 0}));
    EXPECT_EQ(Contents(), HeaderOnlyDump(false));
    EXPECT_NE(text.find(L"]MiniPlus dumps are limited to 4GB by the API.\nChanging to FullMinus mode to support "
                        L"dumping more than 4GB.\n"),
              std::wstring::npos)
        << text;
    EXPECT_EQ(context.Attempt.BytesCounted, 0u);  // counting started again
}

TEST_F(WriterWorker, OtherSelectionKindsPastTheLimitFail) {
    // The FullMinus restart is MiniPlus's: a Custom or Callback dump whose
    // memory passed the limit reports the cancelled write.
    fake.hitLimit = true;
    for (DumpSize kind : {DumpSizeCustom, DumpSizeCallback}) {
        fake.flagsSeen.clear();
        StdoutCapture capture;
        // 0x800704C7 is ERROR_CANCELLED, 1223 or 0x4C7, in HRESULT form: the code the scripted
        // library set when the callback cancelled it.
        EXPECT_EQ(Write(kind, 0x00001925), 0x800704C7u) << kind;
        std::wstring text = capture.Finish();
        EXPECT_EQ(fake.flagsSeen, (std::vector<DWORD>{0x00001925})) << kind;
        EXPECT_EQ(text.find(L"FullMinus"), std::wstring::npos) << text;
        EXPECT_EQ(text.find(L"4GB"), std::wstring::npos) << text;
        EXPECT_NE(text.find(L"]Dump 3 error: Error writing dump file: 0x800704C7\n"), std::wstring::npos) << text;
    }
}

TEST_F(WriterRequest, MiniPlusStateTakesTheCloneFlagFromTheRequest) {
    for (bool reflection : {false, true}) {
        config.CloneReflection = reflection;
        PrepareMiniPlusState(request);
        MiniPlusCallbackState* state = request->MiniPlusState;
        ASSERT_NE(state, nullptr);
        // The routine parameter and the state must be the same object, since the MiniPlus routine
        // reaches its state through that parameter.
        EXPECT_EQ(request->RoutineParameter, state);
        EXPECT_EQ(state->CloneReflection != 0, reflection);
        EXPECT_EQ(state->Map, nullptr);
        EXPECT_EQ(state->RuntimeLoaded, 0);
    }
    config.CloneReflection = false;
}

TEST_F(WriterWorker, FullMinusRestartStartsTheSelectionAfresh) {
    // The MiniPlus routine built its map in the failed attempt; the restart
    // drops it, keeps the clone flag, and the next attempt builds a new one.
    RegisterDumpCallback(DumpSizeMiniPlus, MiniPlusCallback);
    request->MiniPlusState = CreateMiniPlusState(true);
    request->RoutineParameter = request->MiniPlusState;
    // Set by hand so that the zero expected at the end proves the restart cleared it.
    request->MiniPlusState->RuntimeLoaded = TRUE;
    // The scripted library looks through this one pointer in all three calls, so the restart has
    // to clear the state in place and not replace the object.
    fake.state = request->MiniPlusState;
    fake.mapThenInvalid = true;
    StdoutCapture capture;
    EXPECT_EQ(Write(DumpSizeMiniPlus, 0x00469925), 0u);
    std::wstring text = capture.Finish();
    // The first call fails with IPT, the second fails without it, and the third adds full memory,
    // 0x00069925 | 0x2 = 0x00069927, which the scripted library accepts.
    EXPECT_EQ(fake.flagsSeen, (std::vector<DWORD>{0x00469925, 0x00069925, 0x00069927}));
    // Map built by the first call, still there for the IPT retry, gone at the restart.
    EXPECT_EQ(fake.mapAtStart, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(request->MiniPlusState->RuntimeLoaded, 0);
    EXPECT_EQ(request->MiniPlusState->CloneReflection, TRUE);
    EXPECT_NE(text.find(L"Changing to FullMinus mode"), std::wstring::npos) << text;
}

TEST_F(WriterWorker, InvalidArgumentRestartsOnlyMiniPlus) {
    // The library keeps rejecting the flags: every kind is tried again
    // without IPT; only a MiniPlus dump is then tried once more with full
    // memory. A refused -mc mask or -md dump reports its failure.
    fake.failWith = static_cast<DWORD>(E_INVALIDARG);
    // In the MiniPlus row the last flags appear twice: the rejected restart gets its own retry
    // without IPT, and as that bit is already gone the flags don't change. After that the error is
    // final.
    const struct {
        DumpSize kind;
        std::vector<DWORD> flags;
        bool fullMinus;
    } cases[] = {
        {DumpSizeFull, {0x00469927, 0x00069927}, false},
        {DumpSizeCustom, {0x00469925, 0x00069925}, false},
        {DumpSizeCallback, {0x00469925, 0x00069925}, false},
        {DumpSizeMiniPlus, {0x00469925, 0x00069925, 0x00069927, 0x00069927}, true},
    };
    for (const auto& c : cases) {
        fake.flagsSeen.clear();
        StdoutCapture capture;
        EXPECT_EQ(Write(c.kind, c.flags[0]), 0x80070057u);
        std::wstring text = capture.Finish();
        EXPECT_EQ(fake.flagsSeen, c.flags) << c.kind;
        EXPECT_EQ(text.find(L"FullMinus") != std::wstring::npos, c.fullMinus) << text;
        EXPECT_NE(text.find(L"]Dump 3 error: Error writing dump file: 0x80070057\n"), std::wstring::npos) << text;
    }
}

TEST_F(WriterWorker, SelectionWithoutMemoryCallbacksIsNamedAfterTheCompletionLine) {
    // A library that never asks for memory (Wine's) writes a whole file, but
    // a MiniPlus or Callback selection had no say in it.
    const struct {
        DumpSize kind;
        DWORD flags;
        int memoryCalls;
        const wchar_t* line;
    } cases[] = {
        {DumpSizeMiniPlus, 0x00001925, 0,
         L"]Dump 3 info: The debug-help library made no memory callbacks, so the MiniPlus selection was not "
         L"applied.\n"},
        {DumpSizeCallback, 0x00001925, 0,
         L"]Dump 3 info: The debug-help library made no memory callbacks, so the Callback selection was not "
         L"applied.\n"},
        {DumpSizeMiniPlus, 0x00001925, 1, nullptr},
        {DumpSizeCallback, 0x00001925, 3, nullptr},
        {DumpSizeMini, 0x00001925, 0, nullptr},
        {DumpSizeCustom, 0x00001925, 0, nullptr},
        {DumpSizeFull, 0x00001927, 0, nullptr},
    };
    for (const auto& c : cases) {
        fake.memoryCalls = c.memoryCalls;
        StdoutCapture capture;
        EXPECT_EQ(Write(c.kind, c.flags), 0u);
        std::wstring text = capture.Finish();
        EXPECT_EQ(context.Attempt.MemoryCallbacks, static_cast<ULONG>(c.memoryCalls)) << c.kind;
        const size_t complete = text.find(L"]Dump 3 complete: ");
        const size_t held = text.find(L"]Dump 3 held: ");
        ASSERT_NE(complete, std::wstring::npos) << text;
        if (c.line == nullptr) {
            EXPECT_EQ(text.find(L"memory callbacks"), std::wstring::npos) << text;
            continue;
        }
        const size_t line = text.find(c.line);
        EXPECT_NE(line, std::wstring::npos) << text;
        EXPECT_LT(complete, line) << text;
        EXPECT_LT(line, held) << text;
        EXPECT_EQ(text.find(L"memory callbacks", line + wcslen(c.line)), std::wstring::npos) << text;
    }
}

TEST_F(WriterWorker, CancelledWithoutTheLimitIsAnError) {
    fake.failWith = static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_CANCELLED));
    StdoutCapture capture;
    EXPECT_EQ(Write(DumpSizeCustom, 0x00001925), 0x800704C7u);
    std::wstring text = capture.Finish();
    // The cancel code alone does not bring a retry or a restart, because no size limit was passed.
    EXPECT_EQ(fake.flagsSeen.size(), 1u);
    EXPECT_NE(text.find(L"Error writing dump file: 0x800704C7\n"), std::wstring::npos) << text;
}

TEST_F(WriterWorker, TargetGoneIsNamedBeforeTheError) {
    fake.failWith = ERROR_PARTIAL_COPY;
    // A process handle that no longer leads to a running process.
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION child = {};
    wchar_t command[] = L"cmd.exe /c exit 3";
    ASSERT_TRUE(CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &child));
    WaitForSingleObject(child.hProcess, 30000);
    StdoutCapture capture;
    context.SelectionKind = false;
    context.Kind = DumpSizeMini;
    DWORD result = static_cast<DWORD>(
        WriteDumpWorker(context, file, child.hProcess, child.dwProcessId, 0x1925, nullptr, nullptr, &callback));
    std::wstring text = capture.Finish();
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    EXPECT_EQ(result, 0x8007012Bu);
    size_t gone = text.find(L"]Dump 3 error: Target process no longer running.\n");
    size_t error = text.find(L"]Dump 3 error: Error writing dump file: 0x8007012B\n");
    EXPECT_NE(gone, std::wstring::npos) << text;
    EXPECT_LT(gone, error) << text;

    // A live target gets only the error line.
    StdoutCapture live;
    Write(DumpSizeMini, 0x1925);
    EXPECT_EQ(live.Finish().find(L"no longer running"), std::wstring::npos);
}

// The target (a suspended copy of this program) ends after the library's
// return was dated and before the check runs: it lived through the write,
// and the file is whole. A check that dated the return by its own moment
// would put the exit before it.
PROCESS_INFORMATION g_EndedAfterReturn = {};

ULONG64 DateThenEndTheTarget() {
    const ULONG64 returned = SystemClockNow();
    TerminateProcess(g_EndedAfterReturn.hProcess, 0);
    WaitForSingleObject(g_EndedAfterReturn.hProcess, 30000);
    // The check runs a clear tick after the exit, so that a check dating
    // the return by its own moment would put the exit before it.
    Sleep(20);
    return returned;
}

TEST_F(WriterWorker, TargetEndingAfterTheLibraryReturnedLeavesAWholeFile) {
    g_EndedAfterReturn = StartSuspendedCopy();
    ASSERT_NE(g_EndedAfterReturn.hProcess, nullptr);
    const ReturnClockFn saved = g_LibraryReturnClock;
    g_LibraryReturnClock = DateThenEndTheTarget;
    StdoutCapture capture;
    context.SelectionKind = false;
    context.Kind = DumpSizeMini;
    const DWORD result = static_cast<DWORD>(WriteDumpWorker(context, file, g_EndedAfterReturn.hProcess,
                                                            g_EndedAfterReturn.dwProcessId, 0x1925, nullptr, nullptr,
                                                            &callback));
    const std::wstring text = capture.Finish();
    g_LibraryReturnClock = saved;
    EXPECT_EQ(WaitForSingleObject(g_EndedAfterReturn.hProcess, 0), WAIT_OBJECT_0);
    CloseHandle(g_EndedAfterReturn.hProcess);
    CloseHandle(g_EndedAfterReturn.hThread);
    g_EndedAfterReturn = {};
    EXPECT_EQ(result, 0u) << text;
    EXPECT_NE(text.find(L"]Dump 3 complete: "), std::wstring::npos) << text;
    EXPECT_EQ(text.find(L"ended while the dump was written"), std::wstring::npos) << text;
}

TEST_F(WriterWorker, SuccessForADumpThatIsNotWholeIsAFailure) {
    fake.truncated = true;
    config.KernelDump = true;
    CreateDumpFiles(request->Files, *request->Configuration);
    DumpFile* dumpFile = request->Files[DumpSizeMini].get();
    ASSERT_NE(dumpFile, nullptr);
    dumpFile->KernelHandle.reset(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x1234)));
    dumpFile->KernelResult = S_OK;
    StdoutCapture capture;
    EXPECT_EQ(Write(DumpSizeMini, 0x00001925), 0x80070026u);
    std::wstring text = capture.Finish();
    dumpFile->KernelHandle.release();
    EXPECT_NE(text.find(L"]Dump 3 error: The dump file is not whole: the stream directory ends at byte 44 of a "
                        L"file of 32 bytes.\n"),
              std::wstring::npos)
        << text;
    EXPECT_NE(text.find(L"]Dump 3 error: Error writing dump file: 0x80070026\n"), std::wstring::npos) << text;
    EXPECT_EQ(text.find(L"complete"), std::wstring::npos) << text;
    EXPECT_EQ(text.find(L"kernel"), std::wstring::npos) << text;
    // The request is not retried: one call.
    EXPECT_EQ(fake.flagsSeen.size(), 1u);
}

TEST_F(WriterWorker, KernelStatusLines) {
    config.KernelDump = true;
    CreateDumpFiles(request->Files, *request->Configuration);
    DumpFile* dumpFile = request->Files[DumpSizeMini].get();
    ASSERT_NE(dumpFile, nullptr);
    dumpFile->KernelPath = L"C:\\dumps\\x.Kernel.dmp";
    dumpFile->KernelHandle.reset(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x1234)));

    const struct {
        DWORD status;
        const wchar_t* line;
    } cases[] = {
        {0, L"]Dump 3 kernel: C:\\dumps\\x.Kernel.dmp\n"},
        {0xD0000022, L"]Dump 3 kernel: Failed: Elevation Required\n"},
        {0x8000FFFF, L"]Dump 3 kernel: Failed: 8000FFFF\n"},
    };
    for (const auto& c : cases) {
        dumpFile->KernelResult = static_cast<HRESULT>(c.status);
        StdoutCapture capture;
        EXPECT_EQ(Write(DumpSizeMini, 0x00001925), 0u);
        std::wstring text = capture.Finish();
        size_t complete = text.find(L"complete");
        size_t kernel = text.find(c.line);
        EXPECT_NE(kernel, std::wstring::npos) << text;
        EXPECT_LT(complete, kernel) << text;
    }
    dumpFile->KernelHandle.release();
}

}  // namespace
