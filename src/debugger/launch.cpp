// Launching the target under the debugger (-x): the image is created as an
// ordinary process, suspended, with this thread as its only debugger; a
// target that cannot be created is tried as a packaged application.
#include "debugger/launch.h"

#include <windows.h>

#include "debugger/package_launch.h"
#include "debugger/relaunch.h"
#include "debugger/target_lookup.h"
#include "diag/banner.h"
#include "diag/error_text.h"
#include "diag/output.h"
#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/target_state.h"

namespace {

constexpr DWORD kLaunchFlags = DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS | CREATE_SUSPENDED;

}  // namespace

bool LaunchTargetProcess(MonitorConfiguration& config) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION created = {};
    if (CreateProcessW(nullptr, config.LaunchCommandLine, nullptr, nullptr, FALSE, kLaunchFlags, nullptr, nullptr,
                       &startup, &created)) {
        g_TargetProcess = created.hProcess;
        g_TargetMainThread = created.hThread;
        g_TargetPid = created.dwProcessId;
        PrintBanner(config.BannerPrintedEvent);
        FindTargetNameById(config);
        config.NativeAttached = true;
        return true;
    }

    const DWORD error = GetLastError();
    // Any failure but "not supported" may be a packaged application.
    if (error != ERROR_NOT_SUPPORTED) {
        LaunchPackagedApplication(config, error);
        return false;
    }

    // A 32-bit instance cannot debug a 64-bit image: its 64-bit image
    // launches it instead.
    if (HandOverLaunch(config, error)) return false;
    PrintBanner(config.BannerPrintedEvent);
    pmwprintf(false, false, L"Error launching %s:\n", config.LaunchTarget ? config.LaunchTarget : L"");
    PrintErrorText(error);
    RequestQuit(-1);
    return false;
}
