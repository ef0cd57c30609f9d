// Windows Error Reporting: the report wrapper over wer.dll and the queueing
// of a request's dump after its files are closed.
#include "dump/wer_report.h"

#include <cwchar>
#include <vector>

#include "diag/error_text.h"
#include "diag/output.h"
#include "dump/dump_file.h"
#include "dump/dump_request.h"
#include "platform/get_function.h"
#include "run/configuration.h"
#include "run/target_state.h"

using namespace corvane_platform;

namespace {

constexpr HRESULT kHrInsufficientBuffer = static_cast<HRESULT>(0x8007007A);  // STRSAFE_E_INSUFFICIENT_BUFFER
constexpr DWORD kFirstFreeParameter = 2;  // 0 and 1 hold the application name and version
constexpr DWORD kLastParameter = 9;
// The longest text, "65535.65535.65535.65535", has 23 characters, so 24 holds it with its
// terminator.
constexpr size_t kVersionChars = 24;
constexpr size_t kExceptionCodeChars = 16;

// LoadResult is the field to test before a pointer is called: when one function is missing it is a
// failure, yet the pointers that were found stay filled in.
struct WerFunctions {
    HRESULT LoadResult = E_FAIL;
    WerReportCreateFn Create = nullptr;
    WerReportSetParameterFn SetParameter = nullptr;
    WerReportAddFileFn AddFile = nullptr;
    WerReportSubmitFn Submit = nullptr;
    WerReportCloseHandleFn CloseHandle = nullptr;
};

WerFunctions LoadWerFunctions() {
    WerFunctions functions;
    HMODULE library = LoadLibraryW(L"wer.dll");  // kept for the life of the process
    if (library == nullptr) {
        functions.LoadResult = LastErrorHresult();
        return functions;
    }
    functions.Create = GetFunction<WerReportCreateFn>(library, "WerReportCreate");
    functions.SetParameter = GetFunction<WerReportSetParameterFn>(library, "WerReportSetParameter");
    functions.AddFile = GetFunction<WerReportAddFileFn>(library, "WerReportAddFile");
    functions.Submit = GetFunction<WerReportSubmitFn>(library, "WerReportSubmit");
    functions.CloseHandle = GetFunction<WerReportCloseHandleFn>(library, "WerReportCloseHandle");
    const bool complete = functions.Create && functions.SetParameter && functions.AddFile && functions.Submit &&
                          functions.CloseHandle;
    functions.LoadResult = complete ? S_OK : E_NOINTERFACE;
    return functions;
}

// Two dump threads may queue at the same moment: the static is initialised
// exactly once.
const WerFunctions& Wer() {
    // A failed load is kept like a good one: later calls return the same result and do not try the
    // library again.
    static const WerFunctions functions = LoadWerFunctions();
    return functions;
}

// Copies a string into a fixed field; false when it does not fit with its
// terminator. A missing string is an empty one.
bool CopyField(wchar_t* field, size_t chars, const wchar_t* value) {
    const wchar_t* text = value ? value : L"";
    size_t length = wcslen(text);
    // The terminator needs a place too: a field of 64 takes 63 characters, and a text of 64 is
    // refused with the field left untouched, never cut short.
    if (length >= chars) return false;
    wmemcpy(field, text, length + 1);
    return true;
}

// Prints the failure line with its time prefix, then the error text of the
// code with the context after it.
void PrintWerFailure(HRESULT code, const std::wstring& context) {
    pmwprintf(false, true, L"Error: 0x%08X; %s\n", static_cast<unsigned>(code), context.c_str());
    PrintErrorText(static_cast<DWORD>(code), L"", context.c_str());
}

}  // namespace

HRESULT WerLoadResult() {
    return Wer().LoadResult;
}

const wchar_t* WerSubmitResultName(DWORD result) {
    static const wchar_t* const kNames[] = {nullptr,    L"Queued",    L"Uploaded",      L"Debug", L"Failed",
                                            L"Disabled", L"Cancelled", L"DisabledQueue", L"Async", L"CustomAction"};
    // The value is the index into the table, so its order must follow the platform's submit
    // results. 0 gives the null first entry, 9 gives "CustomAction", and 10 or more is out of
    // range and gives null.
    return result < sizeof(kNames) / sizeof(kNames[0]) ? kNames[result] : nullptr;
}

DWORD WerFileTypeForKind(int kind, bool cloneReflection) {
    // With reflection the kind's main file holds only the small dump of the live target, so it is
    // a minidump even for a full kind. QueueDumpToWer adds the clone's file separately as a heap
    // dump.
    if (cloneReflection) return WerFileTypeMinidump;
    switch (kind) {
        case DumpSizeMini:
            return WerFileTypeMinidump;
        case DumpSizeMiniPlus:
        case DumpSizeCustom:
        case DumpSizeCallback:
        case DumpSizeFull:
            return WerFileTypeHeapdump;
        default:  // Triage, FullCompressed
            return WerFileTypeOther;
    }
}

void WerApplicationVersion(const wchar_t* path, wchar_t* text, size_t chars) {
    if (text == nullptr || chars == 0) return;
    // The fallback is written first, so that each early return below leaves a valid, terminated
    // text. _snwprintf adds no terminator when the text fills its limit, hence the explicit one
    // after it.
    _snwprintf(text, chars - 1, L"0.0.0.0");
    text[chars - 1] = L'\0';
    if (path == nullptr || path[0] == L'\0') return;

    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0) return;
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path, 0, size, block.data())) return;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length)) return;
    if (info == nullptr || length != sizeof(VS_FIXEDFILEINFO)) return;
    _snwprintf(text, chars - 1, L"%d.%d.%d.%d", static_cast<int>(HIWORD(info->dwFileVersionMS)),
               static_cast<int>(LOWORD(info->dwFileVersionMS)), static_cast<int>(HIWORD(info->dwFileVersionLS)),
               static_cast<int>(LOWORD(info->dwFileVersionLS)));
    text[chars - 1] = L'\0';
}

// The submit result starts as failed, so that reading it before a submit does not look like
// success. m_ParameterCount is the index of the next free parameter, which starts at 2 because
// Create fills 0 and 1 itself.
CWerReport::CWerReport() : m_Information{}, m_SubmitResult(WerReportFailed), m_Report(nullptr),
                           m_ParameterCount(kFirstFreeParameter) {
    // Loads the library now if no one has yet; a failure is not reported here but by the first
    // method called.
    Wer();
}

CWerReport::~CWerReport() {
    // The handle is null when Create never got as far as opening a report. Otherwise this closes
    // it on every way out of QueueDumpToWer, the early error returns included.
    if (m_Report != nullptr && Wer().CloseHandle != nullptr) Wer().CloseHandle(m_Report);
}

// Must succeed before the other methods are used, because they pass m_Report on without checking
// it.
HRESULT CWerReport::Create(DWORD reportType, const wchar_t* eventType, const wchar_t* applicationName,
                           const wchar_t* applicationPath) {
    const WerFunctions& wer = Wer();
    if (FAILED(wer.LoadResult)) return wer.LoadResult;

    m_Information.dwSize = sizeof(m_Information);
    m_Information.hProcess = GetCurrentProcess();
    m_Information.hwndParent = nullptr;
    // All fields are checked before the report is opened, so a text that is too long leaves no
    // handle behind. The event type must fit the consent key, the smaller of its two fields: 63
    // characters at most.
    if (!CopyField(m_Information.wzConsentKey, 64, eventType) ||
        !CopyField(m_Information.wzFriendlyEventName, 128, eventType) ||
        !CopyField(m_Information.wzApplicationName, 128, applicationName) ||
        !CopyField(m_Information.wzApplicationPath, MAX_PATH, applicationPath) ||
        !CopyField(m_Information.wzDescription, 512, applicationName)) {
        return kHrInsufficientBuffer;
    }

    HRESULT hr = wer.Create(eventType, reportType, &m_Information, &m_Report);
    if (FAILED(hr)) return hr;
    // If this or the version parameter fails, the report is already open; m_Report keeps it for
    // the destructor to close.
    hr = wer.SetParameter(m_Report, 0, L"ApplicationName", applicationName ? applicationName : L"");
    if (FAILED(hr)) return hr;

    wchar_t version[kVersionChars] = {};
    WerApplicationVersion(applicationPath, version, kVersionChars);
    return wer.SetParameter(m_Report, 1, L"ApplicationVersion", version);
}

HRESULT CWerReport::SetParameter(const wchar_t* name, const wchar_t* value) {
    const WerFunctions& wer = Wer();
    if (FAILED(wer.LoadResult)) return wer.LoadResult;
    // An empty name or value is refused before the library is called and uses up no index.
    if (name == nullptr || name[0] == L'\0' || value == nullptr || value[0] == L'\0') return E_INVALIDARG;
    // Indexes 2 to 9 leave room for eight parameters; a ninth is refused. QueueDumpToWer uses
    // three of them, 2 to 4.
    if (m_ParameterCount > kLastParameter) return kHrInsufficientBuffer;
    HRESULT hr = wer.SetParameter(m_Report, m_ParameterCount, name, value);
    // The index moves on only after a success, so a failed call leaves no gap in the numbering.
    if (SUCCEEDED(hr)) ++m_ParameterCount;
    return hr;
}

HRESULT CWerReport::AddFile(const wchar_t* path, DWORD fileType, bool deleteWhenDone) {
    const WerFunctions& wer = Wer();
    if (FAILED(wer.LoadResult)) return wer.LoadResult;
    return wer.AddFile(m_Report, path, fileType, deleteWhenDone ? kWerFileDeleteWhenDone : 0);
}

HRESULT CWerReport::Submit() {
    const WerFunctions& wer = Wer();
    if (FAILED(wer.LoadResult)) return wer.LoadResult;
    return wer.Submit(m_Report, kWerConsentApproved, kWerSubmitQueue | kWerSubmitOutOfProcess, &m_SubmitResult);
}

HRESULT QueueDumpToWer(CCorvaneWriteDump* request, DWORD reportType) {
    if (request == nullptr || !request->Configuration->QueueToWer) return S_OK;
    const MonitorConfiguration& config = *request->Configuration;

    pmwprintf(true, true, L"Queuing to WER...\n");

    DWORD exceptionCode = kCapturedContextCode;
    if (request->ExceptionInfo != nullptr) exceptionCode = request->ExceptionInfo->Record.ExceptionCode;

    CWerReport report;
    HRESULT hr = report.Create(reportType, L"Corvane", g_TargetName, g_TargetImagePath);
    if (FAILED(hr)) {
        PrintWerFailure(hr, L"Failed to initialize WER Report");
        return hr;
    }

    wchar_t code[kExceptionCodeChars] = {};
    _snwprintf(code, kExceptionCodeChars - 1, L"%08x", static_cast<unsigned>(exceptionCode));
    const wchar_t* category = request->Category ? request->Category : L"";
    // A parameter that cannot be set ends the report silently.
    if (FAILED(hr = report.SetParameter(L"Trigger", category))) return hr;
    if (FAILED(hr = report.SetParameter(L"ExceptionCode", code))) return hr;
    if (FAILED(hr = report.SetParameter(L"SessionID", L"Unspecified"))) return hr;

    // Only the most complete kind that was written goes into the report.
    for (int kind = DumpSizeFullCompressed; kind >= DumpSizeTriage; --kind) {
        const DumpFile* file = request->Files[kind].get();
        if (file == nullptr || FAILED(file->DumpResult)) continue;
        hr = report.AddFile(file->DumpPath.c_str(), WerFileTypeForKind(kind, config.CloneReflection), true);
        if (FAILED(hr)) {
            PrintWerFailure(hr, FormatText(L"Failed to add file to WER Report: %s", file->DumpPath.c_str()));
            return hr;
        }
        if (SUCCEEDED(file->KernelResult) && !file->KernelPath.empty()) {
            report.AddFile(file->KernelPath.c_str(), WerFileTypeHeapdump, true);
        }
        if (SUCCEEDED(file->CloneResult) && !file->ClonePath.empty()) {
            report.AddFile(file->ClonePath.c_str(), WerFileTypeHeapdump, true);
        }
        break;
    }

    hr = report.Submit();
    if (FAILED(hr)) {
        PrintWerFailure(hr, L"Failed to submit WER Report");
        return hr;
    }
    const wchar_t* name = WerSubmitResultName(report.SubmitResult());
    pmwprintf(false, true, L"WER: %s\n", name ? name : L"");
    return hr;
}
