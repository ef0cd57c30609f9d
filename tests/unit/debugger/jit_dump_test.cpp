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

namespace {

HANDLE AsHandle(ULONG_PTR value) { return reinterpret_cast<HANDLE>(value); }
ULONG64 AddressOf(const void* p) { return reinterpret_cast<ULONG_PTR>(p); }

struct MessageCase {
    DWORD pid;
    ULONG_PTR event;
    bool throughTarget;
    ULONG64 address;
    const wchar_t* expected;
};

TEST(JitTriggerMessage, Forms) {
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
    FakeCrash(const FakeCrash&) = delete;
    FakeCrash& operator=(const FakeCrash&) = delete;
    EXCEPTION_RECORD record = {};
    CONTEXT context = {};
    JIT_DEBUG_INFO jit = {};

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
        jit.dwSize = sizeof(jit);
        jit.dwProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
        jit.dwThreadID = 0x4242;
        jit.lpExceptionAddress = 0x140001234;
        jit.lpExceptionRecord = AddressOf(&record);
        jit.lpContextRecord = AddressOf(&context);
    }
};

bool AllZero(const void* p, size_t size) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < size; ++i)
        if (b[i] != 0) return false;
    return true;
}

void ExpectLinkedEmpty(const OwnedExceptionInfo* info) {
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Info.ThreadId, 0u);
    EXPECT_EQ(info->Info.ClientPointers, FALSE);
    EXPECT_EQ(info->Info.ExceptionPointers, &info->Pointers);
    EXPECT_EQ(info->Pointers.ExceptionRecord, &info->Record);
    EXPECT_EQ(info->Pointers.ContextRecord, &info->Context);
    EXPECT_TRUE(AllZero(&info->Context, sizeof(info->Context)));
    EXPECT_TRUE(AllZero(&info->Record, sizeof(info->Record)));
}

TEST(ReadJitExceptionInfo, CopiesThreadContextAndRecord) {
    FakeCrash crash;
    OwnedExceptionInfo* info = ReadJitExceptionInfo(GetCurrentProcess(), AddressOf(&crash.jit));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Info.ThreadId, 0x4242u);
    EXPECT_EQ(info->Info.ClientPointers, FALSE);
    EXPECT_EQ(info->Info.ExceptionPointers, &info->Pointers);
    EXPECT_EQ(info->Pointers.ExceptionRecord, &info->Record);
    EXPECT_EQ(info->Pointers.ContextRecord, &info->Context);
    EXPECT_EQ(std::memcmp(&info->Context, &crash.context, sizeof(CONTEXT)), 0);
    EXPECT_EQ(std::memcmp(&info->Record, &crash.record, sizeof(EXCEPTION_RECORD)), 0);
    delete info;
}

TEST(ReadJitExceptionInfo, UnreadableInformationLeavesEverythingZero) {
    OwnedExceptionInfo* info = ReadJitExceptionInfo(GetCurrentProcess(), 0);
    ExpectLinkedEmpty(info);
    delete info;

    // A bad handle, as when the platform passes a meaningless address or
    // handle.
    FakeCrash crash;
    info = ReadJitExceptionInfo(nullptr, AddressOf(&crash.jit));
    ExpectLinkedEmpty(info);
    delete info;
}

TEST(ReadJitExceptionInfo, UnreadableRecordsStayZeroButThreadIsKept) {
    FakeCrash crash;
    crash.jit.lpContextRecord = 0;
    OwnedExceptionInfo* info = ReadJitExceptionInfo(GetCurrentProcess(), AddressOf(&crash.jit));
    EXPECT_EQ(info->Info.ThreadId, 0x4242u);
    EXPECT_TRUE(AllZero(&info->Context, sizeof(info->Context)));
    EXPECT_EQ(std::memcmp(&info->Record, &crash.record, sizeof(EXCEPTION_RECORD)), 0);
    delete info;

    FakeCrash other;
    other.jit.lpExceptionRecord = 8;
    info = ReadJitExceptionInfo(GetCurrentProcess(), AddressOf(&other.jit));
    EXPECT_EQ(info->Info.ThreadId, 0x4242u);
    EXPECT_EQ(std::memcmp(&info->Context, &other.context, sizeof(CONTEXT)), 0);
    EXPECT_TRUE(AllZero(&info->Record, sizeof(info->Record)));
    delete info;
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
    DWORD ThreadId = 0;
    DWORD Code = 0;
    ULONG64 Rip = 0;
};
SeenByWriter* g_Seen = nullptr;

DWORD StandInWriteKind(CCorvaneWriteDump* request, DumpSize kind) {
    SeenByWriter& seen = *g_Seen;
    ++seen.Calls;
    if (request->Files[kind] != nullptr) {
        seen.Path = request->Files[kind]->DumpPath;
        request->Files[kind]->DumpResult = S_OK;
    }
    seen.Message = request->TriggerMessage ? request->TriggerMessage : L"<null>";
    seen.Category = request->Category ? request->Category : L"<null>";
    seen.Timely = request->Timely;
    seen.WerReportType = request->WerReportType;
    if (request->ExceptionInfo != nullptr) {
        seen.ThreadId = request->ExceptionInfo->Info.ThreadId;
        seen.Code = request->ExceptionInfo->Info.ExceptionPointers->ExceptionRecord->ExceptionCode;
        seen.Rip = request->ExceptionInfo->Info.ExceptionPointers->ContextRecord->Rip;
    }
    SetEvent(request->CaptureEvent);
    return 0;
}

wchar_t* OwnedText(size_t chars, const wchar_t* text) {
    auto* buffer = static_cast<wchar_t*>(calloc(chars, sizeof(wchar_t)));
    wcscpy_s(buffer, chars, text);
    return buffer;
}

class JitDump : public ::testing::Test {
protected:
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
    HRESULT Take(HANDLE process, ULONG64 address) {
        LONG liveBefore = g_LiveDumpRequests;
        CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
        HRESULT hr = TakeJitDump(request, 1234, AsHandle(560), process, address);
        Release(request);
        for (int i = 0; i < 2000 && g_LiveDumpRequests != liveBefore; ++i) Sleep(10);
        EXPECT_EQ(g_LiveDumpRequests, liveBefore);
        return hr;
    }

    DumpEngineStandIn engine;
    MonitorConfiguration config;
    SeenByWriter seen;
};

TEST_F(JitDump, TargetHandleGivesTheRecordsCodeInTheNameAndTheJdinfoForm) {
    FakeCrash crash;
    EXPECT_GE(Take(g_TargetProcess, AddressOf(&crash.jit)), 0);
    ASSERT_EQ(seen.Calls, 1);
    EXPECT_EQ(seen.Path, engine.Folder + L"\\crashed.exe_E0C0FFEE.dmp");
    wchar_t expected[200];
    _snwprintf(expected, 199, L"*** Just-In-Time debugger. PID: 1234 Event Handle: 560 JIT Context: .jdinfo 0x%I64x",
               AddressOf(&crash.jit));
    EXPECT_EQ(seen.Message, expected);
    EXPECT_EQ(seen.Category, L"AeDebug");
    EXPECT_FALSE(seen.Timely);
    EXPECT_EQ(seen.WerReportType, 1u);
    EXPECT_EQ(seen.ThreadId, 0x4242u);
    EXPECT_EQ(seen.Code, 0xE0C0FFEEu);
    EXPECT_EQ(seen.Rip, 0x140001234u);
    EXPECT_EQ(config.DumpsWritten, 1);
}

TEST_F(JitDump, OtherHandleGivesTheExceptionStreamForm) {
    FakeCrash crash;
    EXPECT_GE(Take(GetCurrentProcess(), AddressOf(&crash.jit)), 0);
    ASSERT_EQ(seen.Calls, 1);
    EXPECT_EQ(seen.Message, L"*** Just-In-Time debugger. PID: 1234 Event Handle: 560 JIT Context: .exr -1; .ecxr");
    EXPECT_EQ(seen.ThreadId, 0x4242u);
    EXPECT_EQ(seen.Code, 0xE0C0FFEEu);
}

TEST_F(JitDump, AddressZeroStillDumpsWithAnEmptyRecord) {
    EXPECT_GE(Take(g_TargetProcess, 0), 0);
    ASSERT_EQ(seen.Calls, 1);
    EXPECT_EQ(seen.Path, engine.Folder + L"\\crashed.exe_00000000.dmp");
    EXPECT_EQ(seen.Message, L"*** Just-In-Time debugger. PID: 1234 Event Handle: 560 JIT Context: .jdinfo 0x0");
    EXPECT_EQ(seen.ThreadId, 0u);
    EXPECT_EQ(seen.Code, 0u);
}

}  // namespace
