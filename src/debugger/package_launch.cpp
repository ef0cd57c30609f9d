// The packaged-application half of the launch: the debugger command line of
// this instance is registered for the package (and the application
// activated), and the outcome printed as the platform's blocks.
#include "debugger/package_launch.h"

#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "app/banner.h"
#include "app/configuration.h"
#include "app/quit_state.h"
#include "debugger/package.h"
#include "diag/error_text.h"
#include "diag/output.h"

namespace {

constexpr size_t kDebuggerCommandChars = 2048;
constexpr DWORD kExecutablePathChars = 1024;

// The debugger command line of this instance, without the package name;
// false when the executable path cannot be read.
bool ThisInstanceDebuggerCommand(std::wstring& command) {
    wchar_t executable[kExecutablePathChars] = {};
    DWORD length = GetModuleFileNameW(nullptr, executable, kExecutablePathChars);
    if (length == 0 || length >= kExecutablePathChars) return false;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) return false;
    command = BuildPackageDebuggerCommandLine(executable, argc, argv);
    LocalFree(argv);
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

    wchar_t* package = GetAppPackageFullName(target);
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
    free(package);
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
