#include "app/console_control.h"

#include "debugger/package_debug.h"
#include "diag/output.h"
#include "dump/dump_file.h"
#include "run/configuration.h"
#include "run/package.h"
#include "run/quit_state.h"
#include "run/target_state.h"

BOOL WINAPI ConsoleCtrlHandler(DWORD ctrlType) {
    const wchar_t* message = nullptr;
    DWORD seconds = 8;
    switch (ctrlType) {
        case CTRL_C_EVENT: message = L"\n^C\n"; break;
        case CTRL_BREAK_EVENT: message = L"\n^Break\n"; break;
        case CTRL_CLOSE_EVENT: message = L"\nClose\n"; seconds = 3; break;
        case CTRL_LOGOFF_EVENT: message = L"\nLogoff\n"; break;
        case CTRL_SHUTDOWN_EVENT: message = L"\nShutdown\n"; break;
        default: return FALSE;
    }

    MonitorConfiguration& config = g_Config;
    if (config.ActiveInstance) pmwprintf(false, false, message);
    RequestQuit(static_cast<LONG>(seconds));

    // An instance that handed its run to the 64-bit image waits for it: that
    // instance has the same event to handle and its own limit, and this one
    // ends, with the other's code, once it has ended and its image is gone.
    if (!config.ActiveInstance) {
        WaitForSingleObject(config.RunOverEvent, INFINITE);
        return TRUE;
    }

    if (WaitForSingleObject(config.RunOverEvent, seconds * 1000) == WAIT_OBJECT_0) return TRUE;

    if (config.ActiveInstance) {
        // Release a target that a stuck capture may have left suspended.
        ResumeTargetProcess(g_TargetProcess, false);
        if (WaitForSingleObject(config.RunOverEvent, 1000) == WAIT_OBJECT_0) return TRUE;
        pmwprintf(false, false, L"Quitting has taken too long. Terminating\n");
        // An instance started for a package lets its process and its
        // registration go before it is ended.
        EndPackageDebugging(config);
    }
    // A dump still being written is not whole: it must not stay behind.
    RemoveUnfinishedDumpFiles();
    TerminateProcess(GetCurrentProcess(), 0xFFFFFFFF);
    return TRUE;
}
