/*
 * Routes trace text into easylogging++, whose settings are shared by the whole process. A static
 * object silences the library during startup, and EnableFileLogging later sets the file name,
 * turns file output on and lowers the level. Wide overloads convert to UTF-8 and end in the narrow
 * ones, which write to the "default" logger.
 */
#include "diag/file_log.h"

#include <windows.h>

#include <easylogging++.h>

// Defines the library's storage, which may appear only once in a program.
INITIALIZE_EASYLOGGINGPP

CCorvaneLogger g_Logger;

namespace {

std::string ToUtf8(const wchar_t* text) {
    if (text == nullptr) return std::string();
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The count includes the terminator, so 1 means empty text and 0 a failure.
    if (bytes <= 1) return std::string();
    std::string out(static_cast<size_t>(bytes - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
    return out;
}

// Library-wide settings at process start: nothing on standard output, and a
// level above every real one so that no entry is written until -log.
struct FileLogInitializer {
    FileLogInitializer() {
        el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToStandardOutput, "false");
        el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToFile, "false");
        // Without this flag setLoggingLevel has no effect.
        el::Loggers::addFlag(el::LoggingFlag::HierarchicalLogging);
        el::Loggers::setLoggingLevel(static_cast<el::Level>(1010));
    }
} g_FileLogInitializer;

}  // namespace

void CCorvaneLogger::EnableFileLogging() {
    char temp[261] = {};
    GetTempPathA(260, temp);
    std::string file = std::string(temp) + "\\" + "corvane.log";
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Filename, file);
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToFile, "true");
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::MaxLogFileSize, "1000000");
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToStandardOutput, "false");
    el::Loggers::setLoggingLevel(el::Level::Trace);
    // Must follow the level change, or this entry would be dropped.
    LogTrace("Corvane::Logging initialized");
}

void LogTrace(const char* text) {
    CLOG(TRACE, "default") << (text ? text : "");
}

void LogTrace(const std::string& text) {
    CLOG(TRACE, "default") << text;
}

void LogTrace(const wchar_t* text) {
    LogTrace(ToUtf8(text));
}

void LogTrace(const std::wstring& text) {
    LogTrace(ToUtf8(text.c_str()));
}

void LogThreadEntry(const char* suffix) {
    // Thread 1234 with suffix " Enter" gives "1234 Enter".
    LogTrace(std::to_string(GetCurrentThreadId()) + (suffix ? suffix : ""));
}
