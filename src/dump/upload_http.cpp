// One multipart POST of a dump file through WinHTTP, the file read from
// disk in chunks of 64 KB and written as it is read.
#include "dump/upload_http.h"

#include <utility>
#include <vector>

#include "platform/critical_section.h"

namespace {

constexpr DWORD kChunkBytes = 64 * 1024;
// The part of an answer that is read (its event id is near the start).
constexpr size_t kAnswerBytes = 8192;
constexpr DWORD kAutomaticProxy = 4;  // WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY (Windows 8.1 and later)
constexpr DWORD kIgnoreTotalLength = 0xFFFFFFFF;  // WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH

// What identifies the file's content for the duration of an upload.
struct FileStamp {
    ULONG64 Size = 0;
    FILETIME Written = {};
};

bool StampOf(HANDLE file, FileStamp& stamp) {
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(file, &info)) return false;
    stamp.Size = (static_cast<ULONG64>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp.Written = info.ftLastWriteTime;
    return true;
}

bool SameStamp(const FileStamp& a, const FileStamp& b) {
    return a.Size == b.Size && CompareFileTime(&a.Written, &b.Written) == 0;
}

UploadAttempt Failure(DWORD error) {
    UploadAttempt attempt;
    attempt.Kind = ClassifyUploadError(error);
    attempt.Error = error;
    return attempt;
}

UploadAttempt FileFailure(DWORD error) {
    UploadAttempt attempt;
    attempt.Kind = UploadAttemptKind::FileFailed;
    attempt.Error = error;
    return attempt;
}

bool WriteAll(HINTERNET request, const void* data, DWORD bytes) {
    const BYTE* at = static_cast<const BYTE*>(data);
    while (bytes > 0) {
        DWORD written = 0;
        if (!WinHttpWriteData(request, at, bytes, &written)) return false;
        if (written == 0) {
            SetLastError(ERROR_WINHTTP_CONNECTION_ERROR);
            return false;
        }
        at += written;
        bytes -= written;
    }
    return true;
}

}  // namespace

CUploadSession::~CUploadSession() {
    // The request in flight first, then the session.
    WithdrawRequest().reset();
    m_Session.reset();
}

DWORD CUploadSession::Open() {
    if (m_Session) return 0;
    // The system's proxy settings where the platform has them, else the
    // proxy configured for WinHTTP.
    m_Session.reset(WinHttpOpen(L"Corvane", kAutomaticProxy, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!m_Session)
        m_Session.reset(WinHttpOpen(L"Corvane", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0));
    if (!m_Session) return GetLastError();
    WinHttpSetTimeouts(m_Session.get(), static_cast<int>(kUploadConnectTimeoutMs), static_cast<int>(kUploadConnectTimeoutMs),
                       static_cast<int>(kUploadSendTimeoutMs), static_cast<int>(kUploadAnswerTimeoutMs));
    return 0;
}

bool CUploadSession::PublishRequest(UniqueInternetHandle& request) {
    const ScopedExclusiveLock lock(m_Lock);
    const bool open = m_Cancelled == 0;
    if (open) m_InFlight = std::move(request);
    return open;
}

UniqueInternetHandle CUploadSession::WithdrawRequest() {
    const ScopedExclusiveLock lock(m_Lock);
    return std::move(m_InFlight);
}

void CUploadSession::Cancel() {
    UniqueInternetHandle request;
    {
        const ScopedExclusiveLock lock(m_Lock);
        m_Cancelled = 1;
        request = std::move(m_InFlight);
    }
    // Closing the handle (as `request` goes) makes the call in flight on it
    // fail at once.
}

UploadAttempt CUploadSession::Post(const UploadUrl& url, const UploadForm& form, HANDLE file, ULONG64 size) {
    UploadAttempt cancelled;
    cancelled.Kind = UploadAttemptKind::Cancelled;
    if (Cancelled()) return cancelled;
    if (DWORD opened = Open()) return Failure(opened);

    FileStamp before;
    if (!StampOf(file, before)) return FileFailure(GetLastError());
    if (before.Size != size) return FileFailure(kUploadFileChanged);
    LARGE_INTEGER start = {};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return FileFailure(GetLastError());

    const UniqueInternetHandle connection(WinHttpConnect(m_Session.get(), url.Host.c_str(), url.Port, 0));
    if (!connection) return Failure(GetLastError());
    const std::wstring target = RequestTarget(url);
    UniqueInternetHandle owned(WinHttpOpenRequest(connection.get(), L"POST", target.c_str(), nullptr,
                                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                  url.Secure ? WINHTTP_FLAG_SECURE : 0));
    if (!owned) return Failure(GetLastError());
    // The handle the calls below use; while in flight it is the session's
    // to close on a cancel, which makes those calls fail.
    const HINTERNET request = owned.get();
    // A redirected POST would be sent on as a GET without its body: the
    // redirect is an answer of its own.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));
    // The answer's headers have a time-out of their own (90 s unless set).
    WinHttpSetTimeouts(request, static_cast<int>(kUploadConnectTimeoutMs), static_cast<int>(kUploadConnectTimeoutMs),
                       static_cast<int>(kUploadSendTimeoutMs), static_cast<int>(kUploadAnswerTimeoutMs));
    DWORD answerTimeout = kUploadAnswerTimeoutMs;
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &answerTimeout, sizeof(answerTimeout));

    UploadAttempt attempt;
    if (!PublishRequest(owned)) return cancelled;

    const ULONG64 total = form.Head.size() + size + form.Tail.size();
    std::wstring headers = L"Content-Type: ";
    const std::string type = FormContentType(form.Boundary);
    headers.append(type.begin(), type.end());
    headers += L"\r\n";
    DWORD totalArgument = static_cast<DWORD>(total);
    if (total > 0xFFFFFFFEull) {
        // Beyond what the length argument holds: the header says it.
        headers += L"Content-Length: " + std::to_wstring(total) + L"\r\n";
        totalArgument = kIgnoreTotalLength;
    }

    std::vector<BYTE> chunk(kChunkBytes);
    bool sent = WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0,
                                   totalArgument, 0) &&
                WriteAll(request, form.Head.data(), static_cast<DWORD>(form.Head.size()));
    DWORD error = sent ? 0 : GetLastError();
    bool fileFailed = false;
    for (ULONG64 left = size; sent && left > 0;) {
        const DWORD wanted = left < kChunkBytes ? static_cast<DWORD>(left) : kChunkBytes;
        DWORD read = 0;
        if (!ReadFile(file, chunk.data(), wanted, &read, nullptr) || read == 0) {
            error = read == 0 ? kUploadFileChanged : GetLastError();
            fileFailed = true;
            sent = false;
            break;
        }
        if (!WriteAll(request, chunk.data(), read)) {
            error = GetLastError();
            sent = false;
            break;
        }
        left -= read;
    }
    // The body is ended only for the file as it was when the upload began:
    // a server never gets a whole request of a file that changed meanwhile.
    FileStamp after;
    if (sent && (!StampOf(file, after) || !SameStamp(before, after))) {
        error = kUploadFileChanged;
        fileFailed = true;
        sent = false;
    }
    if (sent) sent = WriteAll(request, form.Tail.data(), static_cast<DWORD>(form.Tail.size()));
    if (sent) sent = WinHttpReceiveResponse(request, nullptr) != FALSE;
    if (!sent && error == 0) error = GetLastError();

    if (sent) {
        DWORD status = 0;
        DWORD bytes = sizeof(status);
        if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                WINHTTP_HEADER_NAME_BY_INDEX, &status, &bytes, WINHTTP_NO_HEADER_INDEX)) {
            attempt.Kind = UploadAttemptKind::Answered;
            attempt.Status = status;
            wchar_t retryAfter[64] = {};
            bytes = sizeof(retryAfter) - sizeof(wchar_t);
            if (WinHttpQueryHeaders(request, WINHTTP_QUERY_RETRY_AFTER, WINHTTP_HEADER_NAME_BY_INDEX, retryAfter,
                                    &bytes, WINHTTP_NO_HEADER_INDEX))
                attempt.RetryAfterSeconds = ParseRetryAfter(retryAfter);
            // The answer's start: where it carries an event id.
            while (attempt.Body.size() < kAnswerBytes) {
                char buffer[1024];
                DWORD got = 0;
                if (!WinHttpReadData(request, buffer, sizeof(buffer), &got) || got == 0) break;
                attempt.Body.append(buffer, got);
            }
        } else {
            error = GetLastError();
            sent = false;
        }
    }

    const bool wasCancelled = Cancelled();
    // The request goes first (unless a cancel closed it), then the
    // connection.
    WithdrawRequest().reset();
    if (attempt.Kind == UploadAttemptKind::Answered) return attempt;
    if (wasCancelled) return cancelled;
    return fileFailed ? FileFailure(error) : Failure(error);
}
