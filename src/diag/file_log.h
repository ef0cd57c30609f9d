// The file log (easylogging++): silent until -log enables it, then Trace
// entries go to corvane.log in the temporary folder.
#pragma once

#include <string>

class CCorvaneLogger {
public:
    void EnableFileLogging();
};

extern CCorvaneLogger g_Logger;

// One Trace entry on the "default" logger. Wide texts are written as UTF-8.
void LogTrace(const char* text);
void LogTrace(const std::string& text);
void LogTrace(const wchar_t* text);
void LogTrace(const std::wstring& text);
// "<thread id><suffix>", the form of the threads' Enter/Exit entries.
void LogThreadEntry(const char* suffix);
