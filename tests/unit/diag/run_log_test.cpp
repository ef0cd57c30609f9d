#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "../support/system_time.h"
#include "../support/stdout_capture.h"
#include "diag/output.h"
#include "diag/run_log.h"
#include "run/configuration.h"

TEST(ComposeRunLogPath, FolderAndTimeOfTheRun) {
    wchar_t path[kRunLogPathChars];
    ASSERT_TRUE(ComposeRunLogPath(L"C:\\dumps", MakeSystemTime(2024, 12, 17, 9, 30, 5, 42), path, kRunLogPathChars));
    EXPECT_STREQ(path, L"C:\\dumps\\Corvane_20241217_093005.042.log");
    ASSERT_TRUE(ComposeRunLogPath(L"D:\\a b", MakeSystemTime(2031, 1, 2, 23, 59, 59, 999), path, kRunLogPathChars));
    EXPECT_STREQ(path, L"D:\\a b\\Corvane_20310102_235959.999.log");
}

TEST(ComposeRunLogPath, RefusesWhatDoesNotFit) {
    const SYSTEMTIME t = MakeSystemTime(2024, 12, 17, 9, 30, 5, 42);
    // The name part is 32 characters, so the longest folder that fits has kRunLogPathChars - 1 -
    // 32, the 1 being the terminator.
    const size_t nameChars = wcslen(L"\\Corvane_20241217_093005.042.log");
    wchar_t path[kRunLogPathChars + 4];
    wmemset(path, L'#', kRunLogPathChars + 4);

    std::wstring fits(kRunLogPathChars - 1 - nameChars, L'f');
    ASSERT_TRUE(ComposeRunLogPath(fits.c_str(), t, path, kRunLogPathChars));
    EXPECT_EQ(wcslen(path), kRunLogPathChars - 1);

    // Filled again so that an untouched first character proves the refusal wrote nothing there.
    wmemset(path, L'#', kRunLogPathChars + 4);
    std::wstring tooLong = fits + L"g";
    EXPECT_FALSE(ComposeRunLogPath(tooLong.c_str(), t, path, kRunLogPathChars));
    EXPECT_EQ(path[0], L'#');
    EXPECT_FALSE(ComposeRunLogPath(nullptr, t, path, kRunLogPathChars));
}

// OpenRunLog in a real folder: the file is named for the moment of opening
// and receives every message, quiet ones too.
TEST(OpenRunLog, WritesMessagesIntoTheDumpFolder) {
    const std::wstring folder = MakeScratchFolder(L"corvane-runlog");
    MonitorConfiguration config;
    InitializeConfiguration(config);
    config.LogToFile = true;
    wchar_t dumpFolder[kDumpFolderChars] = {};
    wcscpy_s(dumpFolder, folder.c_str());
    config.DumpFolder = dumpFolder;

    FILE* previous = SetRunLogStream(nullptr);
    OpenRunLog(config.LogToFile, config.DumpFolder, config.RunLogPath);
    ASSERT_NE(config.RunLogPath, nullptr);
    const std::wstring path = config.RunLogPath;
    const std::wstring prefix = folder + L"\\Corvane_";
    ASSERT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
    EXPECT_EQ(path.size(), prefix.size() + wcslen(L"YYYYMMDD_HHMMSS.mmm.log"));

    StdoutCapture out;
    pmwprintf(false, false, L"first %s\n", L"line");
    pmwprintf(true, false, L"quiet\n");
    out.Finish();
    FILE* stream = SetRunLogStream(previous);
    ASSERT_NE(stream, nullptr);
    fclose(stream);

    std::string text;
    if (FILE* in = _wfopen(path.c_str(), L"rb")) {
        char chunk[512];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), in)) > 0) text.append(chunk, n);
        fclose(in);
    }
    EXPECT_EQ(text, "first line\r\nquiet\r\n");

    // The same path again: the stream appends to the file.
    previous = SetRunLogStream(nullptr);
    OpenRunLog(config.LogToFile, config.DumpFolder, config.RunLogPath);
    EXPECT_EQ(config.RunLogPath, path);
    stream = SetRunLogStream(previous);
    ASSERT_NE(stream, nullptr);
    fclose(stream);

    DeleteFileW(path.c_str());
    RemoveDirectoryW(folder.c_str());
    free(config.RunLogPath);
}

TEST(OpenRunLog, NothingWithoutLogOrFolder) {
    FILE* previous = SetRunLogStream(nullptr);
    MonitorConfiguration config;
    InitializeConfiguration(config);
    wchar_t dumpFolder[kDumpFolderChars] = L"C:\\corvane-missing-folder-xyz";
    config.DumpFolder = dumpFolder;

    OpenRunLog(config.LogToFile, config.DumpFolder, config.RunLogPath);  // no -log
    EXPECT_EQ(config.RunLogPath, nullptr);

    config.LogToFile = true;
    OpenRunLog(config.LogToFile, config.DumpFolder, config.RunLogPath);  // folder missing: a path but no stream, no message
    EXPECT_NE(config.RunLogPath, nullptr);
    // The swap returns the current stream, so null here shows that the failed opening installed
    // none.
    EXPECT_EQ(SetRunLogStream(nullptr), nullptr);
    free(config.RunLogPath);
    // The freed pointer must not stay in the field, which the next call receives and the last
    // check expects to be null.
    config.RunLogPath = nullptr;

    config.DumpFolder = nullptr;
    OpenRunLog(config.LogToFile, config.DumpFolder, config.RunLogPath);
    EXPECT_EQ(config.RunLogPath, nullptr);
    SetRunLogStream(previous);
}
