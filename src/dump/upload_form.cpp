// Composing the multipart/form-data head and tail of an upload.
// rand_s (the C runtime's random numbers from the system) is declared only
// with this set before the first runtime header.
#define _CRT_RAND_S
#include "dump/upload_form.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

// A header parameter in double quotes: quotes and backslashes are escaped,
// line breaks (which would end the header) become blanks.
std::string QuotedParameter(const std::string& value) {
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '\r' || c == '\n') {
            quoted += ' ';
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

}  // namespace

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                          nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string utf8(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(), bytes, nullptr,
                        nullptr);
    return utf8;
}

UploadForm ComposeUploadForm(const std::string& boundary, const std::vector<UploadField>& fields,
                             const std::string& fileName) {
    UploadForm form;
    form.Boundary = boundary;
    for (const UploadField& field : fields) {
        form.Head += "--" + boundary + "\r\n";
        form.Head += "Content-Disposition: form-data; name=" + QuotedParameter(field.first) + "\r\n\r\n";
        form.Head += field.second + "\r\n";
    }
    form.Head += "--" + boundary + "\r\n";
    form.Head += "Content-Disposition: form-data; name=" + QuotedParameter(kDumpPartName) +
                 "; filename=" + QuotedParameter(fileName) + "\r\n";
    form.Head += "Content-Type: application/octet-stream\r\n\r\n";
    form.Tail = "\r\n--" + boundary + "--\r\n";
    return form;
}

std::string FormContentType(const std::string& boundary) {
    return "multipart/form-data; boundary=" + boundary;
}

bool MakeUploadBoundary(std::string& boundary) {
    boundary = "----CorvaneDump";
    for (int i = 0; i < 4; ++i) {
        unsigned int value = 0;
        if (rand_s(&value) != 0) return false;
        char hex[9] = {};
        snprintf(hex, sizeof(hex), "%08x", value);
        boundary += hex;
    }
    return true;
}

bool BoundaryFitsFields(const std::string& boundary, const std::vector<UploadField>& fields) {
    for (const UploadField& field : fields) {
        if (field.first.find(boundary) != std::string::npos || field.second.find(boundary) != std::string::npos)
            return false;
    }
    return true;
}
