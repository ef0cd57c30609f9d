// The HTTP edge of an upload: one multipart POST of a dump file through
// WinHTTP (the system's proxy settings and certificate store; certificate
// checks are never turned off), the file streamed from disk in chunks.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include "dump/upload_answer.h"
#include "dump/upload_form.h"
#include "dump/upload_url.h"
#include "platform/internet_handle.h"

// The WinHTTP session of the run's uploads and the request in flight,
// which another thread may cancel. The upload thread owns every handle;
// a cancel closes the request in flight for it and marks it closed.
class CUploadSession {
public:
    CUploadSession() = default;
    ~CUploadSession();
    CUploadSession(const CUploadSession&) = delete;
    CUploadSession& operator=(const CUploadSession&) = delete;

    // Opens the session; the WinHTTP error on failure, else 0.
    DWORD Open();

    // One attempt: the head, the file's `size` bytes from its start, the
    // tail. Ends early, as Cancelled, once Cancel has been called.
    UploadAttempt Post(const UploadUrl& url, const UploadForm& form, HANDLE file, ULONG64 size);

    // From any thread: the request in flight fails at once, later ones are
    // not started.
    void Cancel();
    bool Cancelled() const { return m_Cancelled != 0; }

private:
    // The request passes from the upload thread to here while it is in
    // flight; false when the session was cancelled meanwhile (the request
    // then stays the caller's).
    bool PublishRequest(UniqueInternetHandle& request);
    // Takes it back; empty when Cancel closed it already.
    UniqueInternetHandle WithdrawRequest();

    UniqueInternetHandle m_Session;
    SRWLOCK m_Lock = SRWLOCK_INIT;
    // The request in flight, owned here while it is: a cancel from another
    // thread takes it under the lock.
    UniqueInternetHandle m_InFlight;
    volatile LONG m_Cancelled = 0;
};
