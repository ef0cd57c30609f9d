// The upload thread and its queue: each file is sent with the retries the
// answer allows, and reported once, by the thread or, for a file it could
// not finish, by the end of the run.
#include "dump/upload_queue.h"

#include <deque>
#include <memory>
#include <vector>

#include "diag/banner.h"
#include "diag/file_log.h"
#include "diag/output.h"
#include "dump/dump_request.h"
#include "dump/upload_answer.h"
#include "dump/upload_form.h"
#include "dump/upload_http.h"
#include "dump/upload_url.h"
#include "dump/wer_report.h"
#include "platform/critical_section.h"
#include "platform/handles.h"
#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/target_state.h"
#include "run/thread_name.h"

namespace {

constexpr size_t kVersionChars = 24;
// How long the end of the run waits for the thread once it was stopped: a
// call in flight returns at once when its request is closed (Wine's does
// not; the end of the process ends it there).
constexpr DWORD kStoppedThreadWaitMs = 250;
// How long the uploads left at the end may take before the waiting line.
constexpr DWORD kWaitingLineGraceMs = 250;

struct UploadItem {
    LONG DumpNumber = 0;
    std::wstring Path;
    UniqueFileHandle File;
    ULONG64 Size = 0;
    std::vector<UploadField> Fields;
    // Set by whoever prints the item's final line, once.
    volatile LONG Reported = 0;
};

// The queue, the thread and the session of the run's uploads.
class CUploadQueue {
public:
    CUploadQueue() = default;
    CUploadQueue(const CUploadQueue&) = delete;
    CUploadQueue& operator=(const CUploadQueue&) = delete;

    UploadUrl Url;
    std::wstring Shown;
    CriticalSection Lock;
    // Set under Lock by the end of the run when it gives up a thread still
    // inside a platform call: from then on the thread prints, logs and
    // reports nothing (the run's output and file log may be gone).
    bool GivenUp = false;
    std::deque<std::shared_ptr<UploadItem>> Items;  // queued and the one in flight (front)
    UniqueHandle Work{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    UniqueHandle Stop{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    UniqueHandle Thread;
    volatile LONG Closing = 0;
    CUploadSession Session;
    bool Started = false;
};

// Never destroyed: an upload thread left in a platform call at the very end
// still finds its state while the process ends.
CUploadQueue& Queue() {
    static CUploadQueue* queue = new CUploadQueue;
    return *queue;
}

void PrintUploadLine(LONG dumpNumber, const std::wstring& text) {
    wchar_t prefix[32] = {};
    _snwprintf(prefix, 31, L"Dump %ld upload: ", static_cast<long>(dumpNumber));
    pmwprintf(false, true, L"%s%s", prefix, text.c_str());
}

bool FileStays(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Prints the final line unless it was printed already.
void ReportNotUploaded(CUploadQueue& queue, UploadItem& item, const std::wstring& reason) {
    if (InterlockedExchange(&item.Reported, 1) != 0) return;
    PrintUploadLine(item.DumpNumber, NotUploadedText(reason, queue.Shown, item.Path, FileStays(item.Path)));
}

void ReportUploaded(CUploadQueue& queue, UploadItem& item, const UploadAttempt& answer) {
    if (InterlockedExchange(&item.Reported, 1) != 0) return;
    PrintUploadLine(item.DumpNumber, UploadedText(answer.Status, EventIdFromAnswer(answer.Body), queue.Shown,
                                                  item.Path, FileStays(item.Path)));
}

std::wstring FileNameOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// What one attempt's outcome leads to: printed and logged under the lock the
// end of the run takes to give the thread up, and not at all once it has.
// True with `waitMs` set when the file is tried again after that wait.
bool JudgeAttempt(CUploadQueue& queue, UploadItem& item, const UploadAttempt& outcome, int attempt, int& timeouts,
                  DWORD& waitMs) {
    ScopedLock speaking(queue.Lock);
    if (queue.GivenUp) return false;
    // Stopped meanwhile: the file is reported as not uploaded.
    if (queue.Session.Cancelled() && outcome.Kind != UploadAttemptKind::Answered) {
        ReportNotUploaded(queue, item, DescribeUploadAttempt(UploadAttempt{UploadAttemptKind::Cancelled}));
        return false;
    }
    const std::wstring reason = DescribeUploadAttempt(outcome);
    LogTrace(FormatText(L"Upload of %s to %s, attempt %d: %s", item.Path.c_str(), queue.Shown.c_str(), attempt,
                        reason.c_str()));
    const UploadDecision decision = DecideUpload(outcome, attempt, timeouts);
    if (decision.Uploaded) {
        ReportUploaded(queue, item, outcome);
        return false;
    }
    if (outcome.Kind == UploadAttemptKind::Cancelled || !decision.Retry) {
        ReportNotUploaded(queue, item, reason);
        return false;
    }
    if (outcome.Kind == UploadAttemptKind::TimedOut) ++timeouts;
    PrintUploadLine(item.DumpNumber, RetryText(attempt, reason, decision.WaitMs));
    waitMs = decision.WaitMs;
    return true;
}

// Reports a file whose upload was stopped, unless the thread was given up.
void ReportStopped(CUploadQueue& queue, UploadItem& item) {
    ScopedLock speaking(queue.Lock);
    if (!queue.GivenUp)
        ReportNotUploaded(queue, item, DescribeUploadAttempt(UploadAttempt{UploadAttemptKind::Cancelled}));
}

// Sends one file, with the retries its answers allow.
void UploadOne(CUploadQueue& queue, UploadItem& item) {
    std::string boundary;
    if (!MakeUploadBoundary(boundary) || !BoundaryFitsFields(boundary, item.Fields)) {
        ReportNotUploaded(queue, item, L"no form boundary could be made");
        return;
    }
    const UploadForm form = ComposeUploadForm(boundary, item.Fields, Utf8(FileNameOf(item.Path)));

    int timeouts = 0;
    for (int attempt = 1;; ++attempt) {
        if (QuitRequested() || queue.Session.Cancelled()) {
            ReportStopped(queue, item);
            return;
        }
        const UploadAttempt outcome = queue.Session.Post(queue.Url, form, item.File.get(), item.Size);
        DWORD waitMs = 0;
        if (!JudgeAttempt(queue, item, outcome, attempt, timeouts, waitMs)) return;
        HANDLE waits[2] = {queue.Stop.get(), g_QuitEvent};
        if (WaitForMultipleObjects(2, waits, FALSE, waitMs) != WAIT_TIMEOUT) {
            ReportStopped(queue, item);
            return;
        }
    }
}

DWORD WINAPI UploadThreadProc(LPVOID) {
    SetThreadName(L"Corvane Upload");
    LogThreadEntry(" UploadThreadProc: Enter");
    CUploadQueue& queue = Queue();
    for (;;) {
        std::shared_ptr<UploadItem> item;
        bool closing = false;
        {
            ScopedLock lock(queue.Lock);
            if (queue.GivenUp) return 0;
            if (!queue.Items.empty()) item = queue.Items.front();
            closing = queue.Closing != 0;
        }

        if (item) {
            UploadOne(queue, *item);
            if (queue.Session.Cancelled()) return 0;
            ScopedLock lock(queue.Lock);
            queue.Items.pop_front();
            continue;
        }
        if (closing || WaitForSingleObject(queue.Stop.get(), 0) == WAIT_OBJECT_0) break;
        HANDLE waits[2] = {queue.Work.get(), queue.Stop.get()};
        WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    }
    LogThreadEntry(" UploadThreadProc: Exit");
    return 0;
}

std::wstring MachineName() {
    wchar_t name[256] = {};
    DWORD chars = 256;
    if (GetComputerNameExW(ComputerNameDnsHostname, name, &chars) && name[0] != L'\0') return name;
    chars = 256;
    if (GetComputerNameW(name, &chars)) return name;
    return std::wstring();
}

std::wstring OwnVersion() {
    wchar_t path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    BannerText text;
    if (length > 0 && length < MAX_PATH) ReadBannerText(path, text);
    return text.FileVersion;
}

std::vector<UploadField> FieldsFor(CCorvaneWriteDump* request, DumpSize kind) {
    wchar_t version[kVersionChars] = {};
    WerApplicationVersion(g_TargetImagePath, version, kVersionChars);
    std::vector<UploadField> fields;
    fields.emplace_back("prod", Utf8(g_TargetName != nullptr ? g_TargetName : L""));
    fields.emplace_back("ver", Utf8(version));
    fields.emplace_back("process_id", std::to_string(g_TargetPid));
    fields.emplace_back("machine_name", Utf8(MachineName()));
    fields.emplace_back("trigger", Utf8(request->TriggerMessage != nullptr ? request->TriggerMessage.get() : L""));
    fields.emplace_back("dump_kind", Utf8(DumpSizeName(kind)));
    fields.emplace_back("corvane_version", Utf8(OwnVersion()));
    return fields;
}

}  // namespace

DWORD StartUploads(MonitorConfiguration& config) {
    if (config.UploadUrl.empty()) return 0;
    CUploadQueue& queue = Queue();
    if (queue.Started) return 0;
    std::wstring reason;
    if (!ParseUploadUrl(config.UploadUrl.c_str(), queue.Url, reason)) return ERROR_INVALID_PARAMETER;
    queue.Shown = ShownUploadUrl(queue.Url);
    HANDLE thread = CreateThread(nullptr, 0, UploadThreadProc, nullptr, 0, nullptr);
    if (thread == nullptr) {
        const DWORD error = GetLastError();
        pmwprintf(false, true, L"Uploads to %s cannot start (error %lu): the dumps stay in their folder.\n",
                  queue.Shown.c_str(), static_cast<unsigned long>(error));
        return error;
    }
    queue.Thread.reset(thread);
    queue.Started = true;
    return 0;
}

void QueueDumpUpload(CCorvaneWriteDump* request, DumpSize kind, const std::wstring& path) {
    CUploadQueue& queue = Queue();
    if (!queue.Started || request == nullptr || path.empty()) return;
    auto item = std::make_shared<UploadItem>();
    item->DumpNumber = request->DumpNumber;
    item->Path = path;
    item->Fields = FieldsFor(request, kind);
    // Shared for writing and deleting: an upload is never in the way of
    // the next dump or of anyone removing the file.
    item->File.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    LARGE_INTEGER size = {};
    if (!item->File.valid() || !GetFileSizeEx(item->File.get(), &size)) {
        const DWORD error = GetLastError();
        UploadAttempt failed{UploadAttemptKind::FileFailed};
        failed.Error = error;
        ReportNotUploaded(queue, *item, DescribeUploadAttempt(failed));
        return;
    }
    item->Size = static_cast<ULONG64>(size.QuadPart);

    bool open = false;
    {
        ScopedLock lock(queue.Lock);
        open = queue.Closing == 0;
        if (open) queue.Items.push_back(item);
    }
    if (!open) {
        ReportNotUploaded(queue, *item, L"the run was already ending");
        return;
    }
    SetEvent(queue.Work.get());
}

bool UploadsPending() {
    CUploadQueue& queue = Queue();
    ScopedLock lock(queue.Lock);
    return !queue.Items.empty();
}

void FinishUploads(MonitorConfiguration& config) {
    CUploadQueue& queue = Queue();
    if (!queue.Started || !queue.Thread.valid()) return;
    InterlockedExchange(&queue.Closing, 1);
    SetEvent(queue.Work.get());

    std::wstring reason;
    // After a quit nothing is waited for: the uploads are stopped at once.
    DWORD waited = WAIT_OBJECT_0 + 1;
    if (!QuitRequested()) {
        // An upload that ends within the grace needs no waiting line.
        HANDLE waits[2] = {queue.Thread.get(), g_QuitEvent};
        waited = WaitForMultipleObjects(2, waits, FALSE, kWaitingLineGraceMs);
        if (waited == WAIT_TIMEOUT) {
            pmwprintf(false, true, L"Waiting for the uploads to finish (at most %lu seconds; Ctrl+C stops them)...\n",
                      static_cast<unsigned long>(kUploadEndWaitMs / 1000));
            waited = WaitForMultipleObjects(2, waits, FALSE, kUploadEndWaitMs - kWaitingLineGraceMs);
        }
        if (waited == WAIT_TIMEOUT)
            reason = FormatText(L"the upload did not finish within %lu seconds of the end of the run",
                                static_cast<unsigned long>(kUploadEndWaitMs / 1000));
    }
    if (reason.empty()) reason = DescribeUploadAttempt(UploadAttempt{UploadAttemptKind::Cancelled});

    if (waited != WAIT_OBJECT_0) {
        SetEvent(queue.Stop.get());
        queue.Session.Cancel();
        WaitForSingleObject(queue.Thread.get(), kStoppedThreadWaitMs);
        // What the thread did not report by now is reported here, the file
        // it was sending included; a thread still in a call is given up
        // and touches nothing more.
        std::deque<std::shared_ptr<UploadItem>> left;
        {
            ScopedLock lock(queue.Lock);
            queue.GivenUp = true;
            left = queue.Items;
        }
        for (const std::shared_ptr<UploadItem>& item : left) ReportNotUploaded(queue, *item, reason);
    }
    // Joined: a thread still inside a platform call that ignored the cancel
    // is left to the end of the process, its lines already printed.
    if (WaitForSingleObject(queue.Thread.get(), 0) == WAIT_OBJECT_0) queue.Thread.reset();
}
