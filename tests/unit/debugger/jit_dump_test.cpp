// The just-in-time dump's pure parts: the trigger message forms, and the
// reading of a JIT_DEBUG_INFO record with the records it points to (read
// here through our own process handle).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "debugger/jit_dump.h"
#include "dump/dump_request.h"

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

TEST(ReadJitExceptionInfo, ShortReadOfTheInformationCountsAsFailure) {
    // The record's last 8 bytes lie on a page that cannot be read.
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    char* pages = static_cast<char*>(VirtualAlloc(nullptr, si.dwPageSize * 2, MEM_RESERVE | MEM_COMMIT,
                                                  PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(pages + si.dwPageSize, si.dwPageSize, PAGE_NOACCESS, &old));
    FakeCrash crash;
    char* start = pages + si.dwPageSize - (sizeof(JIT_DEBUG_INFO) - 8);
    std::memcpy(start, &crash.jit, sizeof(JIT_DEBUG_INFO) - 8);

    OwnedExceptionInfo* info = ReadJitExceptionInfo(GetCurrentProcess(), AddressOf(start));
    ExpectLinkedEmpty(info);
    delete info;
    VirtualFree(pages, 0, MEM_RELEASE);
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

}  // namespace
