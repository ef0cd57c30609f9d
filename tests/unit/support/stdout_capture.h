// Captures what the code under test writes to standard output: file
// descriptor 1 points at a temporary file until Finish() restores it.
#pragma once

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "folder_files.h"

class StdoutCapture {
public:
    StdoutCapture() {
        path_ = MakeTempFile(L"cvo");
        fflush(stdout);
        saved_ = _dup(1);
        int fd = _wopen(path_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
        _dup2(fd, 1);
        _close(fd);
    }
    ~StdoutCapture() { Finish(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // The captured text, line breaks as "\n". Wide output to a binary
    // stream arrives as UTF-16LE, narrow output as bytes.
    std::wstring Finish() {
        if (saved_ >= 0) {
            fflush(stdout);
            _dup2(saved_, 1);
            _close(saved_);
            saved_ = -1;
            std::string raw;
            if (FILE* in = _wfopen(path_.c_str(), L"rb")) {
                char chunk[4096];
                size_t n;
                while ((n = fread(chunk, 1, sizeof(chunk), in)) > 0) raw.append(chunk, n);
                fclose(in);
            }
            DeleteFileW(path_.c_str());
            bool wide = raw.size() >= 2 && raw.size() % 2 == 0 && raw[1] == '\0';
            std::wstring decoded;
            if (wide) {
                for (size_t i = 0; i + 1 < raw.size(); i += 2) {
                    decoded.push_back(static_cast<wchar_t>(static_cast<unsigned char>(raw[i]) |
                                                           (static_cast<unsigned char>(raw[i + 1]) << 8)));
                }
            } else {
                for (char c : raw) decoded.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
            }
            for (wchar_t c : decoded) {
                if (c != L'\r') text_.push_back(c);
            }
        }
        return text_;
    }

private:
    std::wstring path_;
    int saved_ = -1;
    std::wstring text_;
};
