// SetExceptionInfo: the exception information and trigger message it puts
// into a dump request.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>

#include "debugger/filters.h"
#include "dump/dump_request.h"
#include "run/configuration.h"

namespace {

// Gives each test a new request built on its own configuration. The request is constructed from
// *config_, so it has to be released while config_ is still alive. TearDown does that, because it
// runs before the fixture's members are destroyed.
class ExceptionInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = std::make_unique<MonitorConfiguration>();
        request_ = new CCorvaneWriteDump(*config_);
    }
    void TearDown() override { Release(request_); }

    std::unique_ptr<MonitorConfiguration> config_;
    CCorvaneWriteDump* request_ = nullptr;
};

// The flags, parameter count and first two parameters are deliberately not zero, so a copy that
// drops one of them differs from the source.
EXCEPTION_RECORD Record(DWORD code, ULONG_PTR address) {
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = code;
    record.ExceptionFlags = 1;
    record.ExceptionAddress = reinterpret_cast<PVOID>(address);
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = 1;
    record.ExceptionInformation[1] = 0xDEAD;
    return record;
}

TEST_F(ExceptionInfoTest, RecordIsCopiedAndTheMessageNamesTheCode) {
    const EXCEPTION_RECORD record = Record(0xC0000005, 0x401000);
    SetExceptionInfo(request_, 1234, true, L".ACCESS_VIOLATION", 0xC0000005, nullptr, &record);

    ASSERT_NE(request_->ExceptionInfo, nullptr);
    const OwnedExceptionInfo& info = *request_->ExceptionInfo;
    EXPECT_EQ(info.Info.ThreadId, 1234u);
    EXPECT_EQ(info.Info.ClientPointers, FALSE);
    EXPECT_EQ(info.Info.ExceptionPointers, &info.Pointers);
    EXPECT_EQ(info.Pointers.ExceptionRecord, &info.Record);
    EXPECT_EQ(info.Pointers.ContextRecord, &info.Context);
    EXPECT_EQ(memcmp(&info.Record, &record, sizeof(record)), 0);
    // No such thread: only the context flags are set.
    EXPECT_EQ(info.Context.ContextFlags, 0x0010001Fu);
    EXPECT_EQ(info.Context.Rip, 0u);
    ASSERT_NE(request_->ExceptionName.get(), nullptr);
    EXPECT_STREQ(request_->ExceptionName.get(), L".ACCESS_VIOLATION");
    ASSERT_NE(request_->TriggerMessage.get(), nullptr);
    EXPECT_STREQ(request_->TriggerMessage.get(), L"*** First chance exception: C0000005.ACCESS_VIOLATION");
}

TEST_F(ExceptionInfoTest, UnhandledFormAndAbsentName) {
    const EXCEPTION_RECORD record = Record(0xE0000001, 0x401000);
    SetExceptionInfo(request_, 1234, false, nullptr, 0xE0000001, nullptr, &record);
    EXPECT_EQ(request_->ExceptionName.get(), nullptr);
    EXPECT_STREQ(request_->TriggerMessage.get(), L"*** Unhandled exception: E0000001");
}

TEST_F(ExceptionInfoTest, MessageTakesTheCodeOfTheStoredRecord) {
    const EXCEPTION_RECORD record = Record(0x80000003, 0x401000);
    SetExceptionInfo(request_, 1, true, L".BREAKPOINT", 0x12345678, nullptr, &record);
    EXPECT_STREQ(request_->TriggerMessage.get(), L"*** First chance exception: 80000003.BREAKPOINT");
}

TEST_F(ExceptionInfoTest, ContextGivenIsCopiedAndMakesTheRecord) {
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_FULL;
    context.Rip = 0x7FF612345678;
    context.Rsp = 0x1000;
    SetExceptionInfo(request_, 99, true, L".CLR", 0xE0434352, &context, nullptr);

    const OwnedExceptionInfo& info = *request_->ExceptionInfo;
    EXPECT_EQ(memcmp(&info.Context, &context, sizeof(context)), 0);
    EXPECT_EQ(info.Record.ExceptionCode, 0xE0434352u);
    EXPECT_EQ(info.Record.ExceptionFlags, 0u);
    EXPECT_EQ(info.Record.ExceptionRecord, nullptr);
    EXPECT_EQ(info.Record.ExceptionAddress, reinterpret_cast<PVOID>(0x7FF612345678));
    EXPECT_EQ(info.Record.NumberParameters, 0u);
    for (ULONG_PTR parameter : info.Record.ExceptionInformation) EXPECT_EQ(parameter, 0u);
    EXPECT_STREQ(request_->TriggerMessage.get(), L"*** First chance exception: E0434352.CLR");
}

// Keeps a thread alive and waiting until the event is set, so that there are registers to read.
DWORD WINAPI Park(LPVOID event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

TEST_F(ExceptionInfoTest, ContextWithoutInstructionPointerIsReadFromTheThread) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD tid = 0;
    HANDLE thread = CreateThread(nullptr, 0, Park, release, 0, &tid);
    ASSERT_NE(thread, nullptr);
    Sleep(50);
    CONTEXT empty = {};
    SetExceptionInfo(request_, tid, true, L"", 0xE0000002, &empty, nullptr);
    SetEvent(release);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(release);

    const OwnedExceptionInfo& info = *request_->ExceptionInfo;
    EXPECT_NE(info.Context.Rip, 0u);
    EXPECT_NE(info.Context.Rsp, 0u);
    EXPECT_EQ(info.Record.ExceptionCode, 0xE0000002u);
    EXPECT_STREQ(request_->TriggerMessage.get(), L"*** First chance exception: E0000002");
}

TEST_F(ExceptionInfoTest, SecondCallReplacesTheFirst) {
    const EXCEPTION_RECORD first = Record(0xC0000005, 0x1000);
    const EXCEPTION_RECORD second = Record(0xE0000001, 0x2000);
    SetExceptionInfo(request_, 1, true, L".ACCESS_VIOLATION", 0xC0000005, nullptr, &first);
    SetExceptionInfo(request_, 2, false, L".other", 0xE0000001, nullptr, &second);
    EXPECT_EQ(request_->ExceptionInfo->Info.ThreadId, 2u);
    EXPECT_EQ(request_->ExceptionInfo->Record.ExceptionCode, 0xE0000001u);
    EXPECT_STREQ(request_->ExceptionName.get(), L".other");
    EXPECT_STREQ(request_->TriggerMessage.get(), L"*** Unhandled exception: E0000001.other");
}

TEST_F(ExceptionInfoTest, LongNameIsCutToTheMessageBuffer) {
    std::wstring name = L".";
    name.append(1000, L'x');
    const EXCEPTION_RECORD record = Record(0xE06D7363, 0x1000);
    SetExceptionInfo(request_, 1, true, name.c_str(), 0xE06D7363, nullptr, &record);
    EXPECT_EQ(wcslen(request_->TriggerMessage.get()), 519u);
    EXPECT_EQ(std::wstring(request_->ExceptionName.get()), name);
}

}  // namespace
