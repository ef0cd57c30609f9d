// What an upload attempt came to and what follows from it: the event id in
// the server's answer, the retry rule (which failures are transient, how
// long to wait), and the texts of the upload lines. Plain values in, plain
// values out; the HTTP calls are in upload_http.
#pragma once

#include <windows.h>

#include <string>

// Upload attempts in all: the first and up to three retries, after waits of
// 1, 2 and 4 seconds. A time-out costs the whole answer time-out, so one is
// retried only once. A Retry-After of up to 60 seconds is waited for
// instead of the growing wait; a longer one ends the upload.
constexpr int kUploadAttempts = 4;
constexpr DWORD kUploadFirstWaitMs = 1000;
constexpr int kUploadTimeoutRetries = 1;
constexpr int kUploadLongestRetryAfterSeconds = 60;

// WinHTTP's time-outs of one attempt: name resolution and the connection,
// each send, and the answer after the whole body was sent.
constexpr DWORD kUploadConnectTimeoutMs = 10000;
constexpr DWORD kUploadSendTimeoutMs = 30000;
constexpr DWORD kUploadAnswerTimeoutMs = 10000;

enum class UploadAttemptKind {
    Answered,      // an HTTP status came back
    NoConnection,  // refused, unreachable, broken or not resolved
    TimedOut,      // no progress or no answer within a time-out
    Cancelled,     // the run was stopped (Ctrl+C, the cancel event)
    FileFailed,    // the dump file could not be read, or changed meanwhile
    Failed,        // any other failure (certificates, TLS, the platform)
};

// The error of a FileFailed attempt whose file changed while it was sent.
constexpr DWORD kUploadFileChanged = ERROR_FILE_INVALID;

struct UploadAttempt {
    UploadAttemptKind Kind = UploadAttemptKind::Failed;
    DWORD Status = 0;            // Answered
    int RetryAfterSeconds = -1;  // Answered: the Retry-After header, -1 none
    DWORD Error = 0;             // a WinHTTP or Win32 error code
    std::string Body;            // Answered: the first bytes of the answer
};

struct UploadDecision {
    bool Uploaded = false;
    bool Retry = false;
    DWORD WaitMs = 0;  // before the retry
};

// `attempt` is the 1-based number of the attempt that ended as `outcome`;
// `timeoutsBefore` counts the earlier attempts that timed out.
UploadDecision DecideUpload(const UploadAttempt& outcome, int attempt, int timeoutsBefore);

// The kind a WinHTTP or Win32 error of an attempt counts as.
UploadAttemptKind ClassifyUploadError(DWORD error);

// The event id in an answer: "id" (Sentry) or "_rxid" (Backtrace) of a JSON
// object, or the value of "CrashID=" (Breakpad and Socorro collectors).
// Only printable ASCII, at most 128 characters; empty when there is none.
std::string EventIdFromAnswer(const std::string& body);

// The seconds of a Retry-After header given in seconds; -1 otherwise (an
// HTTP date is not used).
int ParseRetryAfter(const std::wstring& value);

// Why an attempt did not upload, as the lines say it.
std::wstring DescribeUploadAttempt(const UploadAttempt& outcome);

// Texts of the lines (after "Dump <n> upload: ").
std::wstring UploadedText(DWORD status, const std::string& eventId, const std::wstring& shownUrl,
                          const std::wstring& path, bool fileStays);
std::wstring NotUploadedText(const std::wstring& reason, const std::wstring& shownUrl, const std::wstring& path,
                             bool fileStays);
std::wstring RetryText(int attempt, const std::wstring& reason, DWORD waitMs);
