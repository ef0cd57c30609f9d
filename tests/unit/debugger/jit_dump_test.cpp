// The just-in-time dump: the trigger message forms, the reading of a
// JIT_DEBUG_INFO record with the records it points to (read here through our
// own process handle), and the request TakeJitDump hands to the dump engine
// (with a stand-in writer).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "debugger/jit_dump.h"
#include "dump/debug_help.h"
#include "dump/dump_file.h"
#include "dump/dump_request.h"
#include "dump/dump_thread.h"
#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/target_state.h"
#include "../support/dump_engine_stand_in.h"
#include "../support/stdout_capture.h"

namespace {

// Only the numeric value matters: nothing is opened, and the tests use such handles for the number
// the message prints.
HANDLE AsHandle(ULONG_PTR value) { return reinterpret_cast<HANDLE>(value); }
// Goes through ULONG_PTR so that a pointer is widened to the 64-bit address fields without sign
// extension.
ULONG64 AddressOf(const void* p) { return reinterpret_cast<ULONG_PTR>(p); }

// One row of the message table. throughTarget selects the form: true prints .jdinfo with the
// address, false prints the .exr -1; .ecxr form, where the address does not appear.
struct MessageCase {
    DWORD pid;
    ULONG_PTR event;
    bool throughTarget;
    ULONG64 address;
    const wchar_t* expected;
};

TEST(JitTriggerMessage, Forms) {
    // The rows fix the number formats. The address is lower-case hexadecimal without padding, so
    // 0x1A2B3C0 becomes 0x1a2b3c0, and a zero address still gives .jdinfo 0x0. The event handle is
    // decimal. The process id is printed as a signed number, so 4294967295 comes out as -1.
    const MessageCase cases[] = {
        {1234, 560, true, 0x1A2B3C0,
         L"*** Just-In-Time debugger. PID: 1234 Event Handle: 560 JIT Context: .jdinfo 0x1a2b3c0"},
        {1234, 560, true, 0, L"*** Just-In-Time debugger. PID: 1234 Event Handle: 560 JIT Context: .jdinfo 0x0"},
        {7, 0, true, 0x7FFFFFFFFFFF0000ULL,
         L"*** Just-In-Time debugger. PID: 7 Event Handle: 0 JIT Context: .jdinfo 0x7fffffffffff0000"},
        {1234, 560, false, 0x7FF0, L"*** Just-In-Time debugger. PID: 1234 Event Handle: 560 JIT Context: .exr -1; .ecxr"},
        {4294967295u, 0, false, 0, L"*** Just-In-Time debugger. PID: -1 Event Handle: 0 JIT Context: .exr -1; .ecxr"},
    };
    for (const MessageCase& c : cases) {
        EXPECT_EQ(ComposeJitTriggerMessage(c.pid, AsHandle(c.event), c.throughTarget, c.address), c.expected);
    }
}

// A crash as the platform describes it: the record, the context and the
// JIT_DEBUG_INFO pointing at both, all in this process.
struct FakeCrash {
    // Not copyable, because jit holds the addresses of this object's own record and context. A
    // copy would still point at the members of the object it was copied from.
    FakeCrash(const FakeCrash&) = delete;
    FakeCrash& operator=(const FakeCrash&) = delete;
    EXCEPTION_RECORD record = {};
    CONTEXT context = {};
    JIT_DEBUG_INFO jit = {};

    // Builds a record that passes every check, so that a test can spoil one field and know which
    // check refused it. The exception code and the instruction address are distinctive because
    // later tests look for them in the dump name and in what the writer receives.
    FakeCrash() {
        record.ExceptionCode = 0xE0C0FFEE;
        record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
        record.ExceptionAddress = reinterpret_cast<PVOID>(0x140001234);
        record.NumberParameters = 2;
        record.ExceptionInformation[0] = 0x11;
        record.ExceptionInformation[1] = 0x22;
        context.ContextFlags = CONTEXT_ALL;
        context.Rip = 0x140001234;
        context.Rsp = 0x22FF00;
        context.Rax = 0xABCDEF;
        // The size is compared exactly. It is 40 bytes here: four DWORDs (16) and three 64-bit
        // addresses (24).
        jit.dwSize = sizeof(jit);
        jit.dwProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
        // Has to be a live thread of the process whose id the reader is given, or the record is
        // refused as naming a foreign thread.
        jit.dwThreadID = GetCurrentThreadId();
        jit.lpExceptionAddress = 0x140001234;
        jit.lpExceptionRecord = AddressOf(&record);
        jit.lpContextRecord = AddressOf(&context);
    }
};

TEST(ReadJitExceptionInfo, CopiesThreadContextAndRecord) {
    FakeCrash crash;
    // Starts out holding a fault, so the None expected below proves that the reader writes the
    // result on success too.
    JitRecordCheck check = {JitRecordFault::WrongSize, 1};
    OwnedExceptionInfo* info =
        ReadJitExceptionInfo(GetCurrentProcess(), AddressOf(&crash.jit), GetCurrentProcessId(), check);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(check.Fault, JitRecordFault::None);
    EXPECT_EQ(info->Info.ThreadId, GetCurrentThreadId());
    // FALSE tells the dump writer that the pointers are valid in the calling process and not in
    // the crashed one. That holds because the reader points them at its own copies, as the next
    // three checks show.
    EXPECT_EQ(info->Info.ClientPointers, FALSE);
    // The whole chain stays inside the one allocation: Info points to Pointers, and Pointers to
    // Record and Context. The object must therefore outlive every use of Info, and must not be
    // moved.
    EXPECT_EQ(info->Info.ExceptionPointers, &info->Pointers);
    EXPECT_EQ(info->Pointers.ExceptionRecord, &info->Record);
    EXPECT_EQ(info->Pointers.ContextRecord, &info->Context);
    EXPECT_EQ(std::memcmp(&info->Context, &crash.context, sizeof(CONTEXT)), 0);
    EXPECT_EQ(std::memcmp(&info->Record, &crash.record, sizeof(EXCEPTION_RECORD)), 0);
    // The caller owns the result. One delete frees the record, the context and the pointers
    // together.
    delete info;
}

// Every way the information can fail its check gives no record at all (no
// half-filled exception stream), and says which.
TEST(ReadJitExceptionInfo, InvalidInformationGivesNoRecord) {
    // Each row changes one thing in an otherwise valid crash or in the arguments of the call.
    enum class Change { None, NullAddress, BadHandle, SizeZero, SizeLarger, ThreadZero, OtherProcess, Record, Context };
    const struct {
        Change change;
        JitRecordFault fault;
        // The number the check should report along with the fault: the wrong size, the thread id
        // or the unreadable address. The thread id is known only at run time, hence the marker.
        ULONG64 value;  // ~0: the address of the crash's own thread id
    } cases[] = {
        {Change::NullAddress, JitRecordFault::NoAddress, 0},
        {Change::BadHandle, JitRecordFault::InformationUnreadable, 0},
        {Change::SizeZero, JitRecordFault::WrongSize, 0},
        {Change::SizeLarger, JitRecordFault::WrongSize, 48},
        {Change::ThreadZero, JitRecordFault::ForeignThread, 0},
        {Change::OtherProcess, JitRecordFault::ForeignThread, ~0ull},
        {Change::Record, JitRecordFault::RecordUnreadable, 8},
        {Change::Context, JitRecordFault::ContextUnreadable, 0},
    };
    for (const auto& c : cases) {
        // A fresh crash for each row, so that one row's damage does not carry over into the next.
        FakeCrash crash;
        HANDLE process = GetCurrentProcess();
        ULONG64 address = AddressOf(&crash.jit);
        DWORD pid = GetCurrentProcessId();
        switch (c.change) {
            case Change::NullAddress: address = 0; break;
            // No memory can be read through a null handle, so the failure comes at the information
            // itself, before any of its fields can be judged.
            case Change::BadHandle: process = nullptr; break;
            case Change::SizeZero: crash.jit.dwSize = 0; break;
            // 48 is more than the structure needs and is still refused: a larger size is no better
            // than a smaller one.
            case Change::SizeLarger: crash.jit.dwSize = 48; break;
            case Change::ThreadZero: crash.jit.dwThreadID = 0; break;
            case Change::OtherProcess: pid = pid + 4; break;  // our thread, another process's id
            // Address 8 lies in the low range that Windows keeps unmapped, so the read fails for
            // certain, and 8 comes back as the reported value.
            case Change::Record: crash.jit.lpExceptionRecord = 8; break;
            case Change::Context: crash.jit.lpContextRecord = 0; break;
            case Change::None: break;
        }
        JitRecordCheck check;
        OwnedExceptionInfo* info = ReadJitExceptionInfo(process, address, pid, check);
        EXPECT_EQ(info, nullptr) << static_cast<int>(c.change);
        // Does nothing for the expected null, and frees the object if a record was returned after
        // all, since the check above does not end the test.
        delete info;
        EXPECT_EQ(check.Fault, c.fault) << static_cast<int>(c.change);
        // Expands the ~0 marker: the OtherProcess row expects this thread's own id.
        EXPECT_EQ(check.Value, c.value == ~0ull ? GetCurrentThreadId() : c.value) << static_cast<int>(c.change);
    }
}

TEST(JitRecordStatus, SaysWhyAndThatTheStreamIsLeftOut) {
    const wchar_t* tail = L"): the dump is written without an exception stream.\n";
    // The value is worded to suit its fault: a size or a thread id in decimal (0x2A becomes 42),
    // an address in hexadecimal. Faults in the information name the address passed in, 0x7ff0,
    // while an unreadable record or context names its own address from the check.
    const struct {
        JitRecordCheck check;
        const wchar_t* why;
    } cases[] = {
        {{JitRecordFault::NoAddress, 0}, L"no information address was given"},
        {{JitRecordFault::InformationUnreadable, 0}, L"the information at 0x7ff0 cannot be read"},
        {{JitRecordFault::WrongSize, 0x2A}, L"the information at 0x7ff0 has a size field of 42, not 40"},
        {{JitRecordFault::ForeignThread, 5}, L"the information at 0x7ff0 names thread 5, which is not a thread of process 1234"},
        {{JitRecordFault::RecordUnreadable, 0x10}, L"the exception record at 0x10 cannot be read"},
        {{JitRecordFault::ContextUnreadable, 0}, L"the context record at 0x0 cannot be read"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComposeJitRecordStatus(c.check, 0x7FF0, 1234),
                  std::wstring(L"No valid exception record in the just-in-time information (") + c.why + tail);
    }
    // A default check means no fault and gives an empty text, so a caller has nothing to print
    // after a good read.
    EXPECT_EQ(ComposeJitRecordStatus({}, 0x7FF0, 1234), L"");
}

// --- TakeJitDump with a stand-in writer ---

// What the dump thread was handed, seen from the writer's seat.
struct SeenByWriter {
    int Calls = 0;
    std::wstring Path;
    std::wstring Message;
    std::wstring Category;
    bool Timely = true;
    DWORD WerReportType = 0;
    bool HasException = false;
    bool RecordInvalid = false;
    DWORD ThreadId = 0;
    DWORD Code = 0;
    ULONG64 Rip = 0;
};
// The writer is a plain function without a context argument, so it finds the current test's record
// here. The fixture sets and clears it.
SeenByWriter* g_Seen = nullptr;

HRESULT StandInWriteKind(CCorvaneWriteDump* request, DumpSize kind) {
    SeenByWriter& seen = *g_Seen;
    ++seen.Calls;
    if (request->Files[kind] != nullptr) {
        seen.Path = request->Files[kind]->DumpPath;
        request->Files[kind]->DumpResult = S_OK;
    }
    seen.Message = request->TriggerMessage.get() ? request->TriggerMessage.get() : L"<null>";
    seen.Category = request->Category ? request->Category : L"<null>";
    seen.Timely = request->Timely;
    seen.WerReportType = request->WerReportType;
    seen.RecordInvalid = request->JitRecordInvalid;
    seen.HasException = request->ExceptionInfo != nullptr;
    if (request->ExceptionInfo != nullptr) {
        seen.ThreadId = request->ExceptionInfo->Info.ThreadId;
        seen.Code = request->ExceptionInfo->Info.ExceptionPointers->ExceptionRecord->ExceptionCode;
        seen.Rip = request->ExceptionInfo->Info.ExceptionPointers->ContextRecord->Rip;
    }
    SetEvent(request->CaptureEvent.get());
    return 0;
}

// Gives a zeroed heap buffer of the full capacity asked for, not just the length of the text, as
// the configuration's fixed-size text fields expect.
wchar_t* OwnedText(size_t chars, const wchar_t* text) {
    auto* buffer = static_cast<wchar_t*>(calloc(chars, sizeof(wchar_t)));
    wcscpy_s(buffer, chars, text);
    return buffer;
}

class JitDump : public ::testing::Test {
protected:
    // The record is set before the writer is installed, so that the writer cannot run with a null
    // g_Seen. Install also comes before the configuration because the dump folder is taken from
    // the engine. The name pattern turns into the process name and the eight-digit exception code.
    void SetUp() override {
        g_Seen = &seen;
        engine.Install(L"corvane-jit", L"crashed.exe", StandInWriteKind);

        InitializeConfiguration(config);
        config.DumpFolder = OwnedText(kDumpFolderChars, engine.Folder.c_str());
        config.DumpName = OwnedText(kDumpNameChars, L"PROCESSNAME_EXCEPTIONCODE");
        config.DumpMini = true;
        config.DumpKindCount = 1;
        config.DumpLimit = 1;
    }
    void TearDown() override {
        engine.Restore();
        g_Seen = nullptr;
    }

    // Runs TakeJitDump on a fresh request and waits until it is gone.
    // The crashed process is this one (its id is the target's).
    HRESULT Take(HANDLE process, ULONG64 address) {
        // Taken before the request exists, so the wait below compares against a count without it.
        LONG liveBefore = g_LiveDumpRequests;
        CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
        StdoutCapture capture;
        HRESULT hr = TakeJitDump(request, GetCurrentProcessId(), AsHandle(560), process, address);
        output = capture.Finish();
        // Gives up the creator's reference. Others may still be held, which is why the count is
        // polled, for at most 2000 times 10 ms, or 20 seconds. Returning earlier could let the
        // fixture's configuration go while a request built on it is still alive.
        Release(request);
        for (int i = 0; i < 2000 && g_LiveDumpRequests != liveBefore; ++i) Sleep(10);
        EXPECT_EQ(g_LiveDumpRequests, liveBefore);
        return hr;
    }

    DumpEngineStandIn engine;
    MonitorConfiguration config;
    SeenByWriter seen;
    std::wstring output;
};

std::wstring Pid() { return std::to_wstring(GetCurrentProcessId()); }

TEST_F(JitDump, TargetHandleGivesTheRecordsCodeInTheNameAndTheJdinfoForm) {
    FakeCrash crash;
    // Any success code will do, so the test asks for a non-negative HRESULT and not for S_OK.
    EXPECT_GE(Take(g_TargetProcess, AddressOf(&crash.jit)), 0);
    ASSERT_EQ(seen.Calls, 1);
    EXPECT_EQ(seen.Path, engine.Folder + L"\\crashed.exe_E0C0FFEE.dmp");
    wchar_t expected[200];
    // At most 199 characters are written, which leaves room for a terminator in the array of 200.
    _snwprintf(expected, 199, L"*** Just-In-Time debugger. PID: %lu Event Handle: 560 JIT Context: .jdinfo 0x%I64x",
               GetCurrentProcessId(), AddressOf(&crash.jit));
    EXPECT_EQ(seen.Message, expected);
    EXPECT_EQ(seen.Category, L"AeDebug");
    EXPECT_FALSE(seen.Timely);
    EXPECT_EQ(seen.WerReportType, 1u);
    EXPECT_TRUE(seen.HasException);
    EXPECT_FALSE(seen.RecordInvalid);
    EXPECT_EQ(seen.ThreadId, GetCurrentThreadId());
    EXPECT_EQ(seen.Code, 0xE0C0FFEEu);
    EXPECT_EQ(seen.Rip, 0x140001234u);
    EXPECT_EQ(config.DumpsWritten, 1);
    EXPECT_EQ(output.find(L"No valid exception record"), std::wstring::npos) << output;
}

// Same process and same record as in the test before, but another handle value. The handle alone
// decides the form of the message; the exception information reaches the writer either way.
TEST_F(JitDump, OtherHandleGivesTheExceptionStreamForm) {
    FakeCrash crash;
    EXPECT_GE(Take(GetCurrentProcess(), AddressOf(&crash.jit)), 0);
    ASSERT_EQ(seen.Calls, 1);
    EXPECT_EQ(seen.Message, L"*** Just-In-Time debugger. PID: " + Pid() + L" Event Handle: 560 JIT Context: .exr -1; .ecxr");
    EXPECT_EQ(seen.ThreadId, GetCurrentThreadId());
    EXPECT_EQ(seen.Code, 0xE0C0FFEEu);
}

// Without a valid record the dump is still written, without exception
// information, and a status line says why; the message keeps its form.
TEST_F(JitDump, NoValidRecordDumpsWithoutExceptionInformation) {
    FakeCrash crash;
    // Spoils only the size, so the second row has a readable address whose contents are refused.
    crash.jit.dwSize = 7;
    const struct {
        ULONG64 address;
        const wchar_t* why;
    } cases[] = {
        {0, L"no information address was given"},
        {AddressOf(&crash.jit), L"has a size field of 7, not 40"},
    };
    for (const auto& c : cases) {
        // Both rows share one fixture with a dump limit of 1. The record and the counters are
        // reset so that the second dump is not judged by what the first one used up.
        seen = {};
        config.DumpCount = 0;
        config.DumpsWritten = 0;
        EXPECT_GE(Take(g_TargetProcess, c.address), 0);
        ASSERT_EQ(seen.Calls, 1);
        // Without a record there is no code to put in the name, and it is written as eight zeros.
        EXPECT_EQ(seen.Path, engine.Folder + L"\\crashed.exe_00000000.dmp");
        wchar_t expected[200];
        _snwprintf(expected, 199, L"*** Just-In-Time debugger. PID: %lu Event Handle: 560 JIT Context: .jdinfo 0x%I64x",
                   GetCurrentProcessId(), c.address);
        EXPECT_EQ(seen.Message, expected);
        EXPECT_FALSE(seen.HasException);
        EXPECT_TRUE(seen.RecordInvalid);
        EXPECT_EQ(config.DumpsWritten, 1);
        // The bracket belongs to the prefix in front of the status text. The searches below start
        // from this position, so the reason and the ending must follow the opening words, and if
        // these are not found the later checks fail as well.
        const size_t line = output.find(L"]No valid exception record in the just-in-time information (");
        EXPECT_NE(line, std::wstring::npos) << output;
        EXPECT_NE(output.find(c.why, line), std::wstring::npos) << output;
        EXPECT_NE(output.find(L"): the dump is written without an exception stream.\n", line), std::wstring::npos)
            << output;
        // Both rows expect the same file name, so the folder is emptied and made again before the
        // next one.
        RemoveFolderAndFiles(engine.Folder);
        CreateDirectoryW(engine.Folder.c_str(), nullptr);
    }
}

}  // namespace
