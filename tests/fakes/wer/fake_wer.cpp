// A stand-in error-reporting library for the WER queueing tests. It exports
// the five report functions and answers as the environment variable
// CORVANE_FAKE_WER asks, a comma-separated list of steps:
//
//   submit=<n>          WerReportSubmit reports the submit result n (default 1, queued)
//   fail-create=<hex>   WerReportCreate fails with the HRESULT <hex>
//   fail-param=<name>   WerReportSetParameter fails with E_FAIL for that parameter name
//   fail-add=<hex>      WerReportAddFile fails with <hex>
//   fail-submit=<hex>   WerReportSubmit fails with <hex>
//
// A successful submit "queues" the report as the platform does: every file
// added with WER_FILE_DELETE_WHEN_DONE is deleted, so the dump folder looks
// as the operator would find it.
//
// Every call appends one line (UTF-8) to the file named by CORVANE_FAKE_WER_LOG:
//   create event=<e> type=<n> size=<n> process=<p> consent=<s> friendly=<s> name=<s> path=<s> description=<s>
//   param <index> <name>=<value>
//   add type=<n> flags=<n> path=<s>
//   submit consent=<n> flags=0x<hex>
//   delete <path> ok=<0|1>
//   close
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/wer_api.h"

using namespace corvane_platform;

namespace {

struct FakeReport {
    std::vector<std::wstring> DeleteWhenDone;
};

std::wstring Script() {
    wchar_t buffer[1024] = {};
    DWORD n = GetEnvironmentVariableW(L"CORVANE_FAKE_WER", buffer, 1024);
    return (n > 0 && n < 1024) ? std::wstring(buffer) : std::wstring();
}

// The value of step "name=value"; false when absent.
bool Step(const wchar_t* name, std::wstring& value) {
    const std::wstring script = Script();
    const std::wstring key = std::wstring(name) + L"=";
    size_t start = 0;
    while (start < script.size()) {
        size_t end = script.find(L',', start);
        if (end == std::wstring::npos) end = script.size();
        std::wstring item = script.substr(start, end - start);
        if (item.rfind(key, 0) == 0) {
            value = item.substr(key.size());
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The HRESULT of a "fail-..." step, or S_OK when the step is absent.
HRESULT Failure(const wchar_t* name) {
    std::wstring value;
    if (!Step(name, value)) return S_OK;
    return static_cast<HRESULT>(wcstoul(value.c_str(), nullptr, 16));
}

std::string Utf8(const wchar_t* text) {
    if (text == nullptr) return "(null)";
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string result(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), n, nullptr, nullptr);
    result.resize(static_cast<size_t>(n - 1));
    return result;
}

void Log(const std::string& line) {
    wchar_t path[1024] = {};
    DWORD n = GetEnvironmentVariableW(L"CORVANE_FAKE_WER_LOG", path, 1024);
    if (n == 0 || n >= 1024) return;
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

}  // namespace

extern "C" {

HRESULT WINAPI FakeWerReportCreate(PCWSTR eventType, DWORD reportType, WerReportInformation* information,
                                   HREPORT* report) {
    char process[32] = "(none)";
    std::string fields;
    if (information != nullptr) {
        snprintf(process, sizeof(process), "%p", information->hProcess);
        fields = " consent=" + Utf8(information->wzConsentKey) + " friendly=" +
                 Utf8(information->wzFriendlyEventName) + " name=" + Utf8(information->wzApplicationName) +
                 " path=" + Utf8(information->wzApplicationPath) +
                 " description=" + Utf8(information->wzDescription);
    }
    Log("create event=" + Utf8(eventType) + " type=" + std::to_string(reportType) +
        " size=" + std::to_string(information ? information->dwSize : 0) + " process=" + process + fields);
    if (report == nullptr) return E_INVALIDARG;
    HRESULT failure = Failure(L"fail-create");
    if (FAILED(failure)) return failure;
    *report = reinterpret_cast<HREPORT>(new FakeReport());
    return S_OK;
}

HRESULT WINAPI FakeWerReportSetParameter(HREPORT report, DWORD index, PCWSTR name, PCWSTR value) {
    Log("param " + std::to_string(index) + " " + Utf8(name) + "=" + Utf8(value));
    std::wstring failing;
    if (Step(L"fail-param", failing) && name != nullptr && failing == name) return E_FAIL;
    return report ? S_OK : E_INVALIDARG;
}

HRESULT WINAPI FakeWerReportAddFile(HREPORT report, PCWSTR path, DWORD fileType, DWORD flags) {
    Log("add type=" + std::to_string(fileType) + " flags=" + std::to_string(flags) + " path=" + Utf8(path));
    if (report == nullptr || path == nullptr) return E_INVALIDARG;
    HRESULT failure = Failure(L"fail-add");
    if (FAILED(failure)) return failure;
    if (flags & kWerFileDeleteWhenDone) reinterpret_cast<FakeReport*>(report)->DeleteWhenDone.push_back(path);
    return S_OK;
}

HRESULT WINAPI FakeWerReportSubmit(HREPORT report, DWORD consent, DWORD flags, DWORD* result) {
    char line[64];
    snprintf(line, sizeof(line), "submit consent=%lu flags=0x%lX", static_cast<unsigned long>(consent),
             static_cast<unsigned long>(flags));
    Log(line);
    if (report == nullptr || result == nullptr) return E_INVALIDARG;
    HRESULT failure = Failure(L"fail-submit");
    if (FAILED(failure)) return failure;
    std::wstring value;
    *result = Step(L"submit", value) ? wcstoul(value.c_str(), nullptr, 10) : WerReportQueued;
    for (const std::wstring& path : reinterpret_cast<FakeReport*>(report)->DeleteWhenDone) {
        BOOL deleted = DeleteFileW(path.c_str());
        Log("delete " + Utf8(path.c_str()) + " ok=" + (deleted ? "1" : "0"));
    }
    reinterpret_cast<FakeReport*>(report)->DeleteWhenDone.clear();
    return S_OK;
}

HRESULT WINAPI FakeWerReportCloseHandle(HREPORT report) {
    Log("close");
    delete reinterpret_cast<FakeReport*>(report);
    return S_OK;
}

}  // extern "C"
