#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <cwctype>
#include <string>
#include <vector>

#include "../support/stdout_capture.h"
#include "diag/debug_logger.h"
#include "diag/output.h"
#include "diag/run_log.h"
#include "run/configuration.h"

namespace {

// A stand-in for the debug-logger device: records what is opened and sent.
struct FakeDevice {
    bool present = true;
    DWORD sendError = 0;  // 0: the send succeeds
    int opens = 0;
    int closes = 0;
    std::wstring openedName;
    DWORD access = 0, share = 0, disposition = 0, attributes = 0;
    // Grows in step with payloads, one entry for each send, failed ones included.
    std::vector<DWORD> codes;
    std::vector<std::vector<BYTE>> payloads;
};
// The fakes are plain function pointers without a context argument, so they find their record
// through this global. It is null outside a DeviceTest.
FakeDevice* g_Fake = nullptr;
// An arbitrary value that the fakes compare and nothing opens; it must not reach a real system
// call.
HANDLE const kFakeHandle = reinterpret_cast<HANDLE>(0x4242);

HANDLE WINAPI FakeOpen(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                       DWORD attributes, HANDLE) {
    // Recorded before the check for presence, so failed opens are counted too.
    ++g_Fake->opens;
    g_Fake->openedName = name;
    g_Fake->access = access;
    g_Fake->share = share;
    g_Fake->disposition = disposition;
    g_Fake->attributes = attributes;
    if (!g_Fake->present) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return kFakeHandle;
}

// Expects a send with input only. The pointer for the returned byte count must be there, because
// DeviceIoControl requires it when no OVERLAPPED is given.
BOOL WINAPI FakeControl(HANDLE handle, DWORD code, LPVOID in, DWORD inBytes, LPVOID out, DWORD outBytes,
                        LPDWORD returned, LPOVERLAPPED overlapped) {
    EXPECT_EQ(handle, kFakeHandle);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(outBytes, 0u);
    EXPECT_NE(returned, nullptr);
    EXPECT_EQ(overlapped, nullptr);
    g_Fake->codes.push_back(code);
    const BYTE* bytes = static_cast<const BYTE*>(in);
    // The bytes are copied now, as the caller's buffer need not outlive the call.
    g_Fake->payloads.emplace_back(bytes, bytes + inBytes);
    if (g_Fake->sendError != 0) {
        SetLastError(g_Fake->sendError);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI FakeClose(HANDLE handle) {
    EXPECT_EQ(handle, kFakeHandle);
    ++g_Fake->closes;
    return TRUE;
}

// The payload has no terminator, so the length comes from the byte count.
std::wstring AsText(const std::vector<BYTE>& bytes) {
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
}

class DeviceTest : public ::testing::Test {
protected:
    // The tests count opens from zero and expect the first message to open the device, so state
    // left by earlier tests is dropped before the fakes go in.
    void SetUp() override {
        ResetDebugLogger();
        saved_ = g_DebugLoggerCalls;
        g_Fake = &fake_;
        // Now is not given and keeps its default. Without a clock a message after a failed open
        // tries again at once, which DeviceAppearingLaterIsOpenedByTheNextMessage relies on.
        g_DebugLoggerCalls = {FakeOpen, FakeControl, FakeClose};
    }
    // The reset comes first, while the fakes and g_Fake are still in place: FakeClose counts
    // through that pointer.
    void TearDown() override {
        ResetDebugLogger();
        g_DebugLoggerCalls = saved_;
        g_Fake = nullptr;
    }
    // Sends with quiet on and no time prefix, so a device test can use it without capturing
    // standard output.
    std::wstring Quiet(const wchar_t* format, ...) {
        va_list args;
        va_start(args, format);
        std::wstring result = vpmwprintf(true, false, format, args);
        va_end(args);
        return result;
    }

    FakeDevice fake_;
    DebugLoggerCalls saved_{};
};

// A temporary file that stands in for the run log while a test runs.
class RunLogFile {
public:
    RunLogFile() {
        path_ = MakeTempFile(L"cvr");
        previous_ = SetRunLogStream(_wfopen(path_.c_str(), L"a+"));
    }
    ~RunLogFile() {
        Finish();
        DeleteFileW(path_.c_str());
    }
    std::string Finish() {
        if (!finished_) {
            finished_ = true;
            fclose(SetRunLogStream(previous_));
            if (FILE* in = _wfopen(path_.c_str(), L"rb")) {
                char chunk[4096];
                size_t n;
                while ((n = fread(chunk, 1, sizeof(chunk), in)) > 0) text_.append(chunk, n);
                fclose(in);
            }
        }
        return text_;
    }

private:
    std::wstring path_;
    FILE* previous_ = nullptr;
    bool finished_ = false;
    std::string text_;
};

// Accepts the shape "[00:00:00]" at the start of the text and does not check the ranges of the
// numbers. The length test comes first and makes the fixed indexes valid.
bool IsClockPrefix(const std::wstring& text) {
    if (text.size() < 10 || text[0] != L'[' || text[3] != L':' || text[6] != L':' || text[9] != L']') return false;
    for (size_t i : {1, 2, 4, 5, 7, 8}) {
        if (!iswdigit(text[i])) return false;
    }
    return true;
}

}  // namespace

// Percent signs are doubled in the returned string whether they came from the format or from an
// argument, so using it as a format again gives the printed text.
TEST(Pmwprintf, PercentSignsDoubledInTheResultOnly) {
    RunLogFile runLog;
    StdoutCapture out;
    std::wstring result = pmwprintf(false, false, L"CPU at %s of %d%%\n", L"100%", 50);
    EXPECT_EQ(out.Finish(), L"CPU at 100% of 50%\n");
    EXPECT_EQ(result, L"CPU at 100%% of 50%%\n");
    EXPECT_EQ(runLog.Finish(), "CPU at 100% of 50%\r\n");
}

// The last error is read straight after the call, before the captures are finished and can change
// it.
TEST(Pmwprintf, NullFormatGivesNothing) {
    RunLogFile runLog;
    StdoutCapture out;
    SetLastError(0);
    std::wstring result = pmwprintf(false, true, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(result, L"");
    EXPECT_EQ(out.Finish(), L"");
    EXPECT_EQ(runLog.Finish(), "");
}

TEST(Pmwprintf, TimestampBeforeTheText) {
    RunLogFile runLog;
    StdoutCapture out;
    std::wstring result = pmwprintf(false, true, L"Dump count reached.\n");
    std::wstring printed = out.Finish();
    std::string logged = runLog.Finish();

    ASSERT_TRUE(IsClockPrefix(result)) << result;
    EXPECT_EQ(result.substr(10), L"Dump count reached.\n");
    EXPECT_EQ(printed, result);
    // The run log has a blank after the bracket.
    ASSERT_EQ(logged.size(), 10u + 1 + 21);
    // The log and the returned string must show the same time, and so must the printed line, which
    // equals the result.
    EXPECT_EQ(std::wstring(logged.begin(), logged.begin() + 10), result.substr(0, 10));
    EXPECT_EQ(logged.substr(10), " Dump count reached.\r\n");
}

TEST(Pmwprintf, QuietReachesOnlyTheRunLog) {
    RunLogFile runLog;
    StdoutCapture out;
    std::wstring result = pmwprintf(true, false, L"quiet %s\n", L"line");
    EXPECT_EQ(out.Finish(), L"");
    EXPECT_EQ(result, L"quiet line\n");
    EXPECT_EQ(runLog.Finish(), "quiet line\r\n");
}

// In a wide format %s takes a wide string, as in Microsoft's runtime. The value 1LL << 40 does not
// fit into 32 bits, so a cut argument would show.
TEST(Pmwprintf, PlatformFormatRules) {
    StdoutCapture out;
    std::wstring result =
        pmwprintf(false, false, L"%s|%ls|%I64d|%08X|%ld\n", L"wide", L"also", 1LL << 40, 0xBEEFu, -5L);
    EXPECT_EQ(out.Finish(), L"wide|also|1099511627776|0000BEEF|-5\n");
    EXPECT_EQ(result, L"wide|also|1099511627776|0000BEEF|-5\n");
}

// This test installs no fakes and so needs a machine without the device. The error is saved before
// Finish can overwrite it.
TEST(Pmwprintf, AbsentDeviceLeavesBadDriver) {
    ResetDebugLogger();
    StdoutCapture out;
    pmwprintf(false, false, L"x\n");
    DWORD error = GetLastError();
    out.Finish();
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BAD_DRIVER));
}

// Standard output redirected to a file, after the switch to wide text: the
// status line and the plain print reach the file as the wide-text stream
// writes them, UTF-16LE with every line end as "\r\n".
TEST(OutputToFile, WideTextKeepsTheStreamsBytes) {
    const std::wstring path = MakeTempFile(L"cvw");
    fflush(stdout);
    const int saved = _dup(1);
    const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    _dup2(fd, 1);
    _close(fd);

    UseWideTextOutput();
    pmwprintf(false, false, L"one %s\ntwo 100%%\n", L"\x00e9t\x00e9");
    PlainPrint(L"three\n\n");
    pmwprintf(true, false, L"quiet\n");

    fflush(stdout);
    _dup2(saved, 1);
    _close(saved);
    std::string raw;
    if (FILE* in = _wfopen(path.c_str(), L"rb")) {
        char chunk[512];
        for (size_t n; (n = fread(chunk, 1, sizeof(chunk), in)) > 0;) raw.append(chunk, n);
        fclose(in);
    }
    DeleteFileW(path.c_str());

    const std::wstring expected = L"one \x00e9t\x00e9\r\ntwo 100%\r\nthree\r\n\r\n";
    std::string bytes;
    for (wchar_t c : expected) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    EXPECT_EQ(raw, bytes);
}

// Percent signs inside an argument are plain text and are not read as formats. The count is 24
// characters up to the value, 31 for the value and 2 line feeds, 57 in all.
TEST(PlainPrint, PlatformFormatRules) {
    StdoutCapture out;
    int n = PlainPrint(L"    (REG_SZ) Debugger = %s\n\n", L"\"C:\\x.exe\" -j \"c:\\d\" %ld %ld %p");
    EXPECT_EQ(out.Finish(), L"    (REG_SZ) Debugger = \"C:\\x.exe\" -j \"c:\\d\" %ld %ld %p\n\n");
    EXPECT_EQ(n, 57);
    StdoutCapture percent;
    PlainPrint(L"100%%\n");
    EXPECT_EQ(percent.Finish(), L"100%\n");
}

// The second message reuses the handle from the first, so there is one open for two payloads.
TEST_F(DeviceTest, OpensTheDeviceOnceAndSendsEachMessage) {
    StdoutCapture out;
    pmwprintf(false, true, L"Dump %d of %s at 100%%\n", 1, L"notepad.exe");
    Quiet(L"second\n");
    out.Finish();

    EXPECT_EQ(fake_.opens, 1);
    EXPECT_EQ(fake_.openedName, L"\\\\.\\Global\\WendleDebugLogger");
    EXPECT_EQ(fake_.access, 0xC0000000u);
    EXPECT_EQ(fake_.share, 7u);
    EXPECT_EQ(fake_.disposition, 3u);
    EXPECT_EQ(fake_.attributes, 0x80u);
    ASSERT_EQ(fake_.payloads.size(), 2u);
    EXPECT_EQ(fake_.codes[0], 0x95358204u);
    // No time prefix, percent signs as formatted, no terminator.
    EXPECT_EQ(AsText(fake_.payloads[0]), L"Dump 1 of notepad.exe at 100%\n");
    EXPECT_EQ(fake_.payloads[0].size(), 30u * 2);
    EXPECT_EQ(AsText(fake_.payloads[1]), L"second\n");
}

// The limit applies to the formatted text: 2047 characters go out as 4094 bytes, and 2047 plus one
// from a second argument are too many. A longer message is left out whole, not cut.
TEST_F(DeviceTest, MessagesUpTo2047CharactersAreSent) {
    const std::wstring fits(2047, L'a');
    const std::wstring tooLong(2048, L'b');
    Quiet(L"%s", fits.c_str());
    Quiet(L"%s", tooLong.c_str());
    Quiet(L"%s%s", fits.c_str(), L"c");
    ASSERT_EQ(fake_.payloads.size(), 1u);
    EXPECT_EQ(fake_.payloads[0].size(), 4094u);
    EXPECT_EQ(AsText(fake_.payloads[0]), fits);
}

TEST_F(DeviceTest, LongMessagesStillReachTheOtherOutputs) {
    const std::wstring tooLong(3000, L'b');
    RunLogFile runLog;
    StdoutCapture out;
    std::wstring result = pmwprintf(false, false, L"%s\n", tooLong.c_str());
    EXPECT_EQ(out.Finish(), tooLong + L"\n");
    EXPECT_EQ(result, tooLong + L"\n");
    EXPECT_EQ(runLog.Finish(), std::string(3000, 'b') + "\r\n");
    EXPECT_TRUE(fake_.payloads.empty());
}

// This send error is taken as a matter of the message and not of the device: the caller sees
// ERROR_WRITE_FAULT and the handle stays open. Both payloads are counted because the fake records
// failed sends.
TEST_F(DeviceTest, InvalidParameterKeepsTheHandle) {
    fake_.sendError = ERROR_INVALID_PARAMETER;
    Quiet(L"one\n");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));
    Quiet(L"two\n");
    EXPECT_EQ(fake_.opens, 1);
    EXPECT_EQ(fake_.closes, 0);
    EXPECT_EQ(fake_.payloads.size(), 2u);
}

// Any other error closes the handle, and the next message opens the device again. The three
// payloads are one per message, so the lost message is not sent a second time.
TEST_F(DeviceTest, OtherSendFailuresReopenForTheNextMessage) {
    fake_.sendError = ERROR_GEN_FAILURE;
    Quiet(L"one\n");
    EXPECT_EQ(fake_.closes, 1);
    fake_.sendError = 0;
    Quiet(L"two\n");
    Quiet(L"three\n");
    EXPECT_EQ(fake_.opens, 2);
    EXPECT_EQ(fake_.closes, 1);
    EXPECT_EQ(fake_.payloads.size(), 3u);
}

// Messages sent while the device is absent are dropped: once it appears, only the third arrives.
TEST_F(DeviceTest, DeviceAppearingLaterIsOpenedByTheNextMessage) {
    fake_.present = false;
    Quiet(L"one\n");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_DRIVER));
    Quiet(L"two\n");
    EXPECT_EQ(fake_.opens, 2);
    EXPECT_TRUE(fake_.payloads.empty());
    fake_.present = true;
    Quiet(L"three\n");
    EXPECT_EQ(fake_.opens, 3);
    ASSERT_EQ(fake_.payloads.size(), 1u);
    EXPECT_EQ(AsText(fake_.payloads[0]), L"three\n");
}

// A text beyond the limit gives -1, otherwise the result is its length without the terminator. An
// empty text gives 0, which is not a failure.
TEST(FormatDebugLoggerPayload, LimitIs2047Characters) {
    struct Case {
        size_t length;
        int expected;
    } cases[] = {{0, 0}, {1, 1}, {2046, 2046}, {2047, 2047}, {2048, -1}, {5000, -1}};
    for (const Case& c : cases) {
        std::wstring text(c.length, L'z');
        // Eight extra characters filled with '#' follow the permitted size, so a write past the
        // limit shows as a changed mark.
        std::vector<wchar_t> buffer(kDebugLoggerChars + 8, L'#');
        // The function takes a va_list, which needs a variadic caller to build it.
        auto format = [&](const wchar_t* f, ...) {
            va_list args;
            va_start(args, f);
            int n = FormatDebugLoggerPayload(buffer.data(), f, args);
            va_end(args);
            return n;
        };
        EXPECT_EQ(format(L"%s", text.c_str()), c.expected) << c.length;
        // Never written past the buffer.
        EXPECT_EQ(buffer[kDebugLoggerChars], L'#');
        if (c.expected >= 0) {
            EXPECT_EQ(std::wstring(buffer.data()), text);
        }
    }
}

namespace {

// Moved by hand in the test, so the retry interval passes without waiting.
ULONGLONG g_FakeNow = 0;
ULONGLONG WINAPI FakeNow() {
    return g_FakeNow;
}

}  // namespace

// With the platform's clock behind it: an absent device costs one failed
// open per retry interval, however many messages pass, and a device that
// appears is opened by the first message after the interval; an open device
// is kept until a send fails, and after that the next message opens it.
TEST_F(DeviceTest, AbsentDeviceIsAskedOncePerRetryInterval) {
    g_DebugLoggerCalls.Now = FakeNow;
    g_FakeNow = 5000;
    fake_.present = false;
    for (int i = 0; i < 50; ++i) Quiet(L"burst %d\n", i);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_DRIVER));
    EXPECT_EQ(fake_.opens, 1);

    fake_.present = true;
    // One millisecond short of the interval the device is not asked, although it is present by
    // now. The next step reaches the interval exactly, and that is enough.
    g_FakeNow += kDebugLoggerRetryMs - 1;
    Quiet(L"still within\n");
    EXPECT_EQ(fake_.opens, 1);
    EXPECT_TRUE(fake_.payloads.empty());

    g_FakeNow += 1;
    Quiet(L"after\n");
    EXPECT_EQ(fake_.opens, 2);
    ASSERT_EQ(fake_.payloads.size(), 1u);
    EXPECT_EQ(AsText(fake_.payloads[0]), L"after\n");

    for (int i = 0; i < 20; ++i) Quiet(L"kept %d\n", i);
    EXPECT_EQ(fake_.opens, 2);
    // The message "after" and the 20 that follow it.
    EXPECT_EQ(fake_.payloads.size(), 21u);

    // A failed send closes the device; the next message opens it at once,
    // within the interval of the failed open long ago.
    fake_.sendError = ERROR_GEN_FAILURE;
    Quiet(L"lost\n");
    fake_.sendError = 0;
    Quiet(L"again\n");
    EXPECT_EQ(fake_.closes, 1);
    EXPECT_EQ(fake_.opens, 3);
    EXPECT_EQ(AsText(fake_.payloads.back()), L"again\n");
}

// The time prefix comes from the zone looked up once, converted with the
// same rules the platform applies with the active zone.
TEST(LocalTimeNow, MatchesTheActiveZonesConversion) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        SYSTEMTIME utc, expected;
        GetSystemTime(&utc);
        // A null zone stands for the active one, which makes this the reference for LocalTimeNow.
        ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &expected));
        const SYSTEMTIME local = LocalTimeNow();
        // The second call checks that repeated use gives the same hour as the first.
        const SYSTEMTIME again = LocalTimeNow();
        // The second of both readings may have turned over: try again.
        if (local.wSecond != expected.wSecond) continue;
        EXPECT_EQ(local.wHour, expected.wHour);
        EXPECT_EQ(local.wMinute, expected.wMinute);
        EXPECT_EQ(local.wDay, expected.wDay);
        EXPECT_EQ(again.wHour, local.wHour);
        return;
    }
    ADD_FAILURE() << "the clock turned over three times";
}
