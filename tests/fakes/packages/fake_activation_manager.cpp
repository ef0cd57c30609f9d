// Stand-in local server for the platform's application activation manager,
// started by COM ("-Embedding") when a client creates the class. For
// "Family!Application" it acts as the platform does: it starts the
// application's process (Image of the package in the stand-in store)
// suspended, records it as the package's process, and starts the debugger
// command line registered for the package with " -p <pid> -tid <tid>"
// appended. It logs
//   ActivateApplication <id> pid=<pid>      or  ActivateApplication <id> failed 0x<hr>
//   StartDebugger <command line>
// and ends once its object is released (at the latest after 60 s).
//
//   fake_activation_manager.exe -activate <Family!Application>
// is a client instead, as the user starting the application: it activates
// the application through COM (which starts the server) and prints
// "activated <pid>" or "failed 0x<hr>".
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "fake_package_store.h"
#include "fake_unknown.h"
#include "platform/application_activation.h"

using namespace corvane_platform;
using namespace fake_packages;

namespace {

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490);  // ERROR_NOT_FOUND
HANDLE g_Released = nullptr;

// An inheritable handle appending to a file, or null.
HANDLE OutputFile(const std::wstring& path) {
    if (path.empty()) return nullptr;
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

HRESULT Start(std::wstring command, DWORD flags, const std::wstring& output, PROCESS_INFORMATION& created) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    HANDLE file = OutputFile(output);
    if (file != nullptr) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = file;
        startup.hStdError = file;
    }
    BOOL ok = CreateProcessW(nullptr, command.data(), nullptr, nullptr, file != nullptr, flags, nullptr, nullptr,
                             &startup, &created);
    DWORD error = GetLastError();
    if (file != nullptr) CloseHandle(file);
    return ok ? S_OK : HRESULT_FROM_WIN32(error);
}

class Manager : public IApplicationActivationManager {
public:
    // The last release ends the server.
    virtual ~Manager() { SetEvent(g_Released); }
    FAKE_IUNKNOWN
    void* Find(REFIID iid) {
        return IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, kIidApplicationActivationManager) ? this : nullptr;
    }

    HRESULT STDMETHODCALLTYPE ActivateApplication(LPCWSTR id, LPCWSTR, int, DWORD* processId) override {
        HRESULT hr = Activate(id, processId);
        if (FAILED(hr)) {
            wchar_t code[16];
            _snwprintf(code, 15, L"0x%08lX", static_cast<unsigned long>(hr));
            code[15] = L'\0';
            Log(L"ActivateApplication " + std::wstring(id ? id : L"(null)") + L" failed " + code);
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE ActivateForFile(LPCWSTR, IShellItemArray*, LPCWSTR, DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ActivateForProtocol(LPCWSTR, IShellItemArray*, DWORD*) override { return E_NOTIMPL; }

private:
    HRESULT Activate(LPCWSTR id, DWORD* processId) {
        if (id == nullptr || processId == nullptr) return E_INVALIDARG;
        *processId = 0;
        std::wstring text = id;
        size_t bang = text.find(L'!');
        if (bang == std::wstring::npos) return E_INVALIDARG;
        std::wstring family = text.substr(0, bang);
        std::wstring application = text.substr(bang + 1);
        for (const Package& package : AllPackages()) {
            if (package.Family != family || package.Application != application) continue;
            PROCESS_INFORMATION app = {};
            HRESULT hr = Start(package.Image, CREATE_SUSPENDED, package.ApplicationOutput, app);
            if (FAILED(hr)) return hr;
            SetProcessId(package.FullName.c_str(), app.dwProcessId);
            Log(L"ActivateApplication " + text + L" pid=" + std::to_wstring(app.dwProcessId));
            if (!package.Debugger.empty()) {
                std::wstring command = package.Debugger + L" -p " + std::to_wstring(app.dwProcessId) + L" -tid " +
                                       std::to_wstring(app.dwThreadId);
                Log(L"StartDebugger " + command);
                PROCESS_INFORMATION debugger = {};
                if (SUCCEEDED(Start(command, 0, package.DebuggerOutput, debugger))) {
                    CloseHandle(debugger.hThread);
                    CloseHandle(debugger.hProcess);
                }
            }
            CloseHandle(app.hThread);
            CloseHandle(app.hProcess);
            *processId = app.dwProcessId;
            return S_OK;
        }
        return kNotFound;
    }
};

class Factory : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IClassFactory)) {
            *out = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* manager = new Manager();
        HRESULT hr = manager->QueryInterface(iid, out);
        manager->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

}  // namespace

int Activate(const wchar_t* id) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    IApplicationActivationManager* manager = nullptr;
    HRESULT hr = CoCreateInstance(kClsidApplicationActivationManager, nullptr, CLSCTX_LOCAL_SERVER,
                                  kIidApplicationActivationManager, reinterpret_cast<void**>(&manager));
    DWORD processId = 0;
    if (SUCCEEDED(hr)) {
        hr = manager->ActivateApplication(id, nullptr, 0, &processId);
        manager->Release();
    }
    if (SUCCEEDED(hr)) {
        wprintf(L"activated %lu\n", static_cast<unsigned long>(processId));
    } else {
        wprintf(L"failed 0x%08lX\n", static_cast<unsigned long>(hr));
    }
    CoUninitialize();
    return SUCCEEDED(hr) ? 0 : 3;
}

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && wcscmp(argv[1], L"-activate") == 0) return Activate(argv[2]);
    g_Released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    static Factory factory;
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(kClsidApplicationActivationManager, &factory, CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie))) {
        CoUninitialize();
        return 2;
    }
    WaitForSingleObject(g_Released, 60000);
    Sleep(200);  // let the last call's answer reach the client
    CoRevokeClassObject(cookie);
    CoUninitialize();
    return 0;
}
