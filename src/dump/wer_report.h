// Queueing a finished dump to Windows Error Reporting (-wer): CWerReport
// wraps the report functions of wer.dll, which are looked up at run time so
// that the program starts where they are missing; QueueDumpToWer hands the
// most complete dump of a request to the platform's report queue.
#pragma once

#include <windows.h>

#include "platform/wer_api.h"

class CCorvaneWriteDump;

// One report: created, given its parameters and files, submitted, and closed
// by the destructor. Every method first returns the load result of wer.dll
// when that is a failure.
class CWerReport {
public:
    CWerReport();
    virtual ~CWerReport();
    CWerReport(const CWerReport&) = delete;
    CWerReport& operator=(const CWerReport&) = delete;

    HRESULT Create(DWORD reportType, const wchar_t* eventType, const wchar_t* applicationName,
                   const wchar_t* applicationPath);
    HRESULT SetParameter(const wchar_t* name, const wchar_t* value);
    HRESULT AddFile(const wchar_t* path, DWORD fileType, bool deleteWhenDone);
    HRESULT Submit();

    DWORD SubmitResult() const { return m_SubmitResult; }
    const corvane_platform::WerReportInformation& Information() const { return m_Information; }

private:
    corvane_platform::WerReportInformation m_Information;
    DWORD m_SubmitResult;
    corvane_platform::HREPORT m_Report;
    DWORD m_ParameterCount;
};

// The load result of wer.dll: 0 when all five report functions were found,
// E_NOINTERFACE when one is missing, the load error's HRESULT otherwise.
// Loaded once per process, whichever thread asks first; never freed.
HRESULT WerLoadResult();

// Name of a submit result ("Queued", "Disabled", ...), null for other values.
const wchar_t* WerSubmitResultName(DWORD result);

// File type under which a dump kind is added to the report.
DWORD WerFileTypeForKind(int kind, bool cloneReflection);

// The application version text of an image: "a.b.c.d" from its version
// resource, "0.0.0.0" when it has none.
void WerApplicationVersion(const wchar_t* path, wchar_t* text, size_t chars);

// With -wer: queues the request's most complete successful dump (with its
// kernel and clone files) as a report of the given type. Returns 0 when
// nothing was to be done, else the result of the report.
HRESULT QueueDumpToWer(CCorvaneWriteDump* request, DWORD reportType);
