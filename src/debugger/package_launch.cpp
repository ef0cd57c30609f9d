// The packaged-application half of the launch: the debugger command line of
// this instance is registered for the package (and the application
// activated), and the outcome printed as the platform's blocks. The
// registration and the activation each run with COM of their own on the
// calling thread.
#include "debugger/package_launch.h"

#include <shellapi.h>
#include <objbase.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "diag/banner.h"
#include "diag/error_text.h"
#include "diag/output.h"
#include "platform/application_activation.h"
#include "platform/com_ref.h"
#include "platform/command_line_quoting.h"
#include "platform/heap_memory.h"
#include "run/configuration.h"
#include "run/package.h"
#include "run/quit_state.h"

using namespace corvane_platform;

namespace {

constexpr size_t kDebuggerCommandChars = 2048;
constexpr DWORD kExecutablePathChars = 1024;

// The full path of the dump folder given after -x: the platform starts the
// registered debugger in a working folder of its own, where a relative
// folder names another folder or none. Empty when it cannot be had.
std::wstring FullDumpFolder(int argc, const wchar_t* const* argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (_wcsicmp(argv[i], L"-x") != 0 && _wcsicmp(argv[i], L"/x") != 0) continue;
        if (argv[i + 1][0] == L'\0') return std::wstring();
        std::wstring full(kDebuggerCommandChars, L'\0');
        const DWORD length = GetFullPathNameW(argv[i + 1], kDebuggerCommandChars, full.data(), nullptr);
        if (length == 0 || length >= kDebuggerCommandChars) return std::wstring();
        full.resize(length);
        return full;
    }
    return std::wstring();
}

void AppendArgument(std::wstring& line, const wchar_t* argument) {
    line += QuoteArgument(argument);
    line += L' ';
}

// The debugger command line of this instance, without the package name;
// false when the executable path cannot be read.
bool ThisInstanceDebuggerCommand(std::wstring& command) {
    wchar_t executable[kExecutablePathChars] = {};
    DWORD length = GetModuleFileNameW(nullptr, executable, kExecutablePathChars);
    if (length == 0 || length >= kExecutablePathChars) return false;
    int argc = 0;
    UniqueLocalMemory<LPWSTR> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
    if (!argv) return false;
    const std::wstring folder = FullDumpFolder(argc, argv.get());
    command =
        BuildPackageDebuggerCommandLine(executable, argc, argv.get(), folder.empty() ? nullptr : folder.c_str());
    return true;
}

// The command with the package name; false when it would not fit the
// platform's 2048 characters (it is then not registered at all).
bool CompleteCommand(std::wstring& command, const wchar_t* package) {
    command += package;
    return command.size() < kDebuggerCommandChars;
}

void PrintStorePackage(const wchar_t* target, const std::wstring& command) {
    PlainPrint(L"--- Store Package ---\n");
    pmwprintf(false, false, L"Enabled: %s\n", target);
    pmwprintf(false, false, L"Command: %s\n\n", command.c_str());
}

// True when the package was registered (and, for an application, activated):
// its block is printed.
bool RegisterPackage(MonitorConfiguration& config, const wchar_t* target) {
    std::wstring command;
    if (!ThisInstanceDebuggerCommand(command)) return false;

    UniqueCMemory<wchar_t> owned(GetAppPackageFullName(target));
    const wchar_t* package = owned.get();
    if (package == nullptr) {
        // Not an application of one installed package: a package full name.
        if (!CompleteCommand(command, target) || FAILED(EnablePackageDebugging(target, command.c_str()))) {
            return false;
        }
        PrintBanner(config.BannerPrintedEvent);
        PrintStorePackage(target, command);
        return true;
    }

    bool registered = false;
    if (CompleteCommand(command, package) && SUCCEEDED(EnablePackageDebugging(package, command.c_str()))) {
        DWORD processId = 0;
        PrintBanner(config.BannerPrintedEvent);
        if (SUCCEEDED(ActivateStoreApplication(target, &processId))) {
            PlainPrint(L"--- Store Application ---\n");
            pmwprintf(false, false, L"Application: %s\n", target);
            pmwprintf(false, false, L"Applic. PID: %ld\n", static_cast<long>(processId));
            pmwprintf(false, false, L"Package    : %s\n", package);
            pmwprintf(false, false, L"Command    : %s\n\n", command.c_str());
            registered = true;
        } else {
            // The registration stays; the package starts its debugger when
            // the user starts it.
            PrintStorePackage(target, command);
        }
    }
    return registered;
}

}  // namespace

void LaunchPackagedApplication(MonitorConfiguration& config, DWORD createError) {
    const wchar_t* target = config.LaunchTarget ? config.LaunchTarget : L"";
    if (!RegisterPackage(config, target)) {
        PrintBanner(config.BannerPrintedEvent);
        pmwprintf(false, false, L"Error launching %s:\n", target);
        PrintErrorText(createError);
    }
    RequestQuit(-1);
}

HRESULT EnablePackageDebugging(const wchar_t* packageFullName, const wchar_t* debuggerCommandLine) {
    if (packageFullName == nullptr || debuggerCommandLine == nullptr) return E_INVALIDARG;
    return WithPackageDebugSettings([&](IPackageDebugSettings* settings) {
        return settings->EnableDebugging(packageFullName, debuggerCommandLine, nullptr);
    });
}

HRESULT DisablePackageDebugging(const wchar_t* packageFullName) {
    if (packageFullName == nullptr) return E_INVALIDARG;
    return WithPackageDebugSettings(
        [&](IPackageDebugSettings* settings) { return settings->DisableDebugging(packageFullName); });
}

HRESULT ActivateStoreApplication(const wchar_t* appUserModelId, DWORD* processId) {
    if (processId != nullptr) *processId = 0;
    if (appUserModelId == nullptr) return E_INVALIDARG;
    ComScope com;
    if (!com.Ready()) return E_FAIL;
    CLSID managerClass = {};
    HRESULT hr = CLSIDFromString(kApplicationActivationManagerClassText, &managerClass);
    ComRef<IApplicationActivationManager> manager;
    if (SUCCEEDED(hr)) {
        hr = CoCreateInstance(managerClass, nullptr, CLSCTX_LOCAL_SERVER, kIidApplicationActivationManager,
                              manager.put_void());
    }
    if (FAILED(hr)) return hr;
    CoAllowSetForegroundWindow(manager.get(), nullptr);
    DWORD activated = 0;
    hr = manager->ActivateApplication(appUserModelId, nullptr, kActivateNoOptions, &activated);
    if (SUCCEEDED(hr) && processId != nullptr) *processId = activated;
    return hr;
}

std::wstring BuildPackageDebuggerCommandLine(const wchar_t* executablePath, int argc, const wchar_t* const* argv,
                                             const wchar_t* dumpFolder) {
    std::wstring line = L"\"";
    line += executablePath ? executablePath : L"";
    line += L"\" ";
    for (int i = 1; i < argc; ++i) {
        if (_wcsicmp(argv[i], L"-x") == 0 || _wcsicmp(argv[i], L"/x") == 0) {
            line += L"-y ";
            if (i + 1 < argc) AppendArgument(line, dumpFolder != nullptr ? dumpFolder : argv[i + 1]);
            break;
        }
        AppendArgument(line, argv[i]);
    }
    return line;
}
