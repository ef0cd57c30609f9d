// The report functions of wer.dll and their records, declared here from
// their documented layouts (the toolchain's own declarations are
// incomplete). The names live in their own namespace so they never meet an
// SDK declaration.
#pragma once

#include <windows.h>

namespace corvane_platform {

using HREPORT = HANDLE;

enum WerReportTypeValue : DWORD {
    WerReportNonCritical = 0,
    WerReportCritical = 1,
    WerReportApplicationCrash = 2,
    WerReportApplicationHang = 3,
};

enum WerFileType : DWORD {
    WerFileTypeMinidump = 2,
    WerFileTypeHeapdump = 3,
    WerFileTypeOther = 5,
};

enum WerSubmitResult : DWORD {
    WerReportQueued = 1,
    WerReportFailed = 4,
    WerDisabled = 5,
    WerCustomAction = 9,
};

inline constexpr DWORD kWerConsentApproved = 2;
inline constexpr DWORD kWerSubmitQueue = 0x4;
inline constexpr DWORD kWerSubmitOutOfProcess = 0x20;
inline constexpr DWORD kWerFileDeleteWhenDone = 0x1;

// WER_REPORT_INFORMATION.
struct WerReportInformation {
    DWORD dwSize;
    HANDLE hProcess;
    WCHAR wzConsentKey[64];
    WCHAR wzFriendlyEventName[128];
    WCHAR wzApplicationName[128];
    WCHAR wzApplicationPath[MAX_PATH];
    WCHAR wzDescription[512];
    HWND hwndParent;
};
#ifdef _WIN64
static_assert(sizeof(WerReportInformation) == 2208, "WER_REPORT_INFORMATION is 2208 bytes on x64");
#endif

using WerReportCreateFn = HRESULT(WINAPI*)(PCWSTR eventType, DWORD reportType, WerReportInformation* information,
                                           HREPORT* report);
using WerReportSetParameterFn = HRESULT(WINAPI*)(HREPORT report, DWORD index, PCWSTR name, PCWSTR value);
using WerReportAddFileFn = HRESULT(WINAPI*)(HREPORT report, PCWSTR path, DWORD fileType, DWORD flags);
using WerReportSubmitFn = HRESULT(WINAPI*)(HREPORT report, DWORD consent, DWORD flags, DWORD* result);
using WerReportCloseHandleFn = HRESULT(WINAPI*)(HREPORT report);

}  // namespace corvane_platform
