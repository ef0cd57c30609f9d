// Stand-in CoreCLR debugging shim (dbgshim.dll): finds coreclr.dll in the
// target and hands out the stand-in debugging interface (fake_cordebug.h).
#include <windows.h>

#include <cstdlib>
#include <cwchar>

#include "fake_cordebug.h"

namespace {
// Reported for whatever module is asked about. It is 13 characters long, so a caller needs room
// for 14 with the terminator.
constexpr wchar_t kVersionString[] = L"8.0.0-standin";
}

// The outputs are cleared first, so a target without coreclr.dll yields S_OK with a count of 0 and
// null arrays; finding nothing is not an error. Otherwise there is one entry, its handle and path
// sharing index 0, and the caller owns both arrays until it passes them to CloseCLREnumeration.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE EnumerateCLRs(DWORD pid, HANDLE** handles, LPWSTR** paths,
                                                                       DWORD* count) {
    *handles = nullptr;
    *paths = nullptr;
    *count = 0;
    const std::wstring path = FindTargetModule(pid, L"coreclr.dll");
    FakeLog("EnumerateCLRs pid=%lu -> %ls", pid, path.empty() ? L"(none)" : path.c_str());
    if (path.empty()) return S_OK;
    *handles = static_cast<HANDLE*>(calloc(1, sizeof(HANDLE)));
    *paths = static_cast<LPWSTR*>(calloc(1, sizeof(LPWSTR)));
    (*handles)[0] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    (*paths)[0] = _wcsdup(path.c_str());
    *count = 1;
    return S_OK;
}

// Undoes the allocations of EnumerateCLRs, inside the module that made them, so calloc and _wcsdup
// memory returns to its own C heap. Null arrays are accepted, so the empty result can be passed
// back too.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CloseCLREnumeration(HANDLE* handles, LPWSTR* paths,
                                                                             DWORD count) {
    FakeLog("CloseCLREnumeration count=%lu", count);
    for (DWORD i = 0; i < count; ++i) {
        if (handles && handles[i]) CloseHandle(handles[i]);
        if (paths) free(paths[i]);
    }
    free(handles);
    free(paths);
    return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateVersionStringFromModule(DWORD pid, LPCWSTR module,
                                                                                       LPWSTR version, DWORD chars,
                                                                                       DWORD* length) {
    FakeLog("CreateVersionStringFromModule pid=%lu %ls", pid, module ? module : L"(null)");
    // pid and module only reach the log; neither changes the answer.
    return FakeCopyVersion(kVersionString, version, chars, length);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateDebuggingInterfaceFromVersion(LPCWSTR version,
                                                                                             IUnknown** cordebug) {
    FakeLog("CreateDebuggingInterfaceFromVersion %ls", version ? version : L"(null)");
    // Checked before anything is created, so *cordebug stays unwritten on this failure.
    if (Cues().NoInterface) return E_NOINTERFACE;
    *cordebug = NewFakeCorDebug();
    return S_OK;
}
