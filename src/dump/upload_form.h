// The multipart/form-data body of an upload, in the form crash pipelines
// take minidumps (Breakpad and Socorro collectors, Sentry, Backtrace, ...):
// the annotation fields first, then the file as the part
// "upload_file_minidump". The file's bytes are not part of it: the caller
// sends the head, then the file from disk, then the tail.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Name and value of one form field, UTF-8.
using UploadField = std::pair<std::string, std::string>;

struct UploadForm {
    std::string Boundary;
    std::string Head;  // every field, then the file part's headers
    std::string Tail;  // the end of the file part and of the body
};

// The name of the file part that carries the dump.
constexpr const char* kDumpPartName = "upload_file_minidump";

// Composes the form around a file of `fileName` (UTF-8, without folder).
// `boundary` must not occur in the fields (MakeUploadBoundary makes one
// that does not in practice; the composition checks the fields).
UploadForm ComposeUploadForm(const std::string& boundary, const std::vector<UploadField>& fields,
                             const std::string& fileName);

// The Content-Type header value of a form with this boundary.
std::string FormContentType(const std::string& boundary);

// A boundary from 16 random bytes (hex), prefixed; false when no random
// bytes could be had.
bool MakeUploadBoundary(std::string& boundary);

// True when `boundary` occurs in none of the field names and values.
bool BoundaryFitsFields(const std::string& boundary, const std::vector<UploadField>& fields);

// Wide text as UTF-8.
std::string Utf8(const std::wstring& text);
