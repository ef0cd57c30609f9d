// Entry point: parse the command line, then take the install, uninstall or
// monitoring road. The exit code of a monitoring run is the number of dumps
// written.
#include <windows.h>

#include <cstdio>

#include "aedebug/aedebug.h"
#include "app/command_line.h"
#include "app/console_control.h"
#include "debugger/debugger_thread.h"
#include "debugger/jit_dump.h"
#include "debugger/package_debug.h"
#include "debugger/relaunch.h"
#include "diag/banner.h"
#include "diag/error_text.h"
#include "diag/output.h"
#include "diag/run_log.h"
#include "dump/debug_help.h"
#include "dump/dump_request.h"
#include "dump/dump_thread.h"
#include "dump/dump_trigger.h"
#include "dump/miniplus_callback.h"
#include "dump/upload_queue.h"
#include "monitors/monitor_threads.h"
#include "monitors/start_monitors.h"
#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/run_end.h"
#include "run/target_state.h"

namespace {

// Past the end of wmain only static destructors run, on this thread: a
// fault there ends the process with the fault's code, never with the code
// wmain returned (which would read as a run that went well).
LONG WINAPI EndingFaultFilter(EXCEPTION_POINTERS* exception) {
    const DWORD code = exception != nullptr && exception->ExceptionRecord != nullptr
                           ? exception->ExceptionRecord->ExceptionCode
                           : static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION);
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

int RegistrationRoad(MonitorConfiguration& config, bool install) {
    PrintBanner(config.BannerPrintedEvent);
    DWORD result = install ? InstallAeDebug(config) : UninstallAeDebug();
    if (result == 0) {
        PlainPrint(install ? L"Corvane is now set as the Just-in-time (AeDebug) debugger.\n\n"
                           : L"Corvane is no longer the Just-in-time (AeDebug) debugger.\n\n");
        return 0;
    }
    PrintErrorText(result);
    return -1;
}

// Loads debug help and the dump callbacks; 0, or the exit code of a failure.
int PrepareDumpEngine(MonitorConfiguration& config) {
    switch (LoadDebugHelp(static_cast<DWORD>(config.ConcurrencyLimit))) {
        case 0: break;
        case -2:
            PrintBanner(config.BannerPrintedEvent);
            PlainPrint(L"Unable to import the 'MiniDumpWriteDump' function from debug help.\n\n");
            return -2;
        case -3:
            PrintBanner(config.BannerPrintedEvent);
            PlainPrint(L"Unable to calculate the 'MiniDumpWriteDump' flags for this version of debug help.\n\n");
            return -3;
        default:
            PrintBanner(config.BannerPrintedEvent);
            PlainPrint(L"Unable to load debug help.\n\n");
            return -1;
    }

    RegisterDumpCallback(DumpSizeMini, nullptr);
    RegisterDumpCallback(DumpSizeMiniPlus, MiniPlusCallback);
    RegisterDumpCallback(DumpSizeFull, nullptr);
    RegisterDumpCallback(DumpSizeFullCompressed, nullptr);

    if (config.DumpCallback) {
        DWORD loaded = LoadDumpCallbackLibrary(DumpSizeCallback, config.CallbackLibrary);
        if (loaded == kCallbackExportMissing) {
            PrintBanner(config.BannerPrintedEvent);
            PlainPrint(L"The specified DLL does not have an export function named MiniDumpCallbackRoutine.\n\n");
            return -11;
        }
        if (loaded != 0) {
            PrintBanner(config.BannerPrintedEvent);
            PrintErrorText(loaded, L"Error loading callback library:\n");
            return -12;
        }
    }
    return 0;
}

// With no monitor and no debug trigger the main thread writes the one dump.
void TakeImmediateDump(MonitorConfiguration& config) {
    CCorvaneWriteDump* request = new CCorvaneWriteDump(config);
    if (config.JitInfoAddress == kJitAddressUnset) {
        // A refused request starts no dump thread, so there is nothing to
        // wait for (the completion event would never be set).
        if (TriggerManual(request) >= 0) WaitForDumpComplete(request);
    } else {
        HANDLE process = g_TargetProcess;
        ULONG64 address = config.JitInfoAddress;
        if (config.JitInfoAddress == 0 && config.JitAltProcess != 0 &&
            config.JitAltInfoAddress != kJitAddressUnset) {
            process = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(config.JitAltProcess));
            address = config.JitAltInfoAddress;
        }
        TakeJitDump(request, g_TargetPid, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(config.JitEvent)),
                    process, address);
    }
    Release(request);
}

int MonitoringRoad(MonitorConfiguration& config) {
    int prepared = PrepareDumpEngine(config);
    if (prepared != 0) return prepared;

    SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
    SetCancelStop(ConsoleCtrlHandler);

    int started = StartDebuggerThread(config);
    if (started != 0) {
        SetEvent(config.RunOverEvent);
        // The debugger thread is still on its way out and writes its exit
        // entry to the file log; once wmain returns, the static destructors
        // free that log's storage under it.
        WaitForMonitors(config);
        EndRunThreads(config);
        // A run handed to the 64-bit image ends with that instance's code.
        int handedOver = 0;
        return Image64ExitCode(handedOver) ? handedOver : started;
    }
    if (!config.WaitForProcess) PrintBanner(config.BannerPrintedEvent);
    // -upload: the thread that sends the whole dumps, beside the run.
    StartUploads(config);

    int monitors = StartMonitors(config);
    if (monitors == 0 && !config.DebugTarget) TakeImmediateDump(config);

    // Every dump is done; the uploads still queued or running get their
    // stated time (none after a quit), and their thread is joined.
    RunEndOptions end;
    end.AfterDumps = FinishUploads;
    return EndMonitoringRun(config, end);
}

int Run(MonitorConfiguration& config, int argc, wchar_t** argv) {
    if (ParseCommandLine(config, argc, argv) != 0) return -1;
    // The parser knows which arguments the -y form really is.
    PackageDebugStart parsed;
    if (config.PackageDebugMode) parsed = PackageDebugStart{config.LaunchTarget, g_TargetPid};
    BeginPackageDebugging(parsed);
    if (config.LogToFile) OpenRunLog(config.LogToFile, config.DumpFolder, config.RunLogPath);

    if (config.InstallAeDebug) return RegistrationRoad(config, true);
    if (config.UninstallAeDebug) return RegistrationRoad(config, false);
    return MonitoringRoad(config);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    setvbuf(stdout, nullptr, _IONBF, 512);
    InitializeOutput();

    MonitorConfiguration& config = g_Config;
    // An instance the platform started for a package releases the package's
    // process and registration on every road out, a refused command line
    // included.
    PackageDebugStart packageStart;
    if (FindPackageDebugStart(argc, argv, packageStart)) BeginPackageDebugging(packageStart);
    int code = Run(config, argc, argv);
    EndPackageDebugging(config);
    // No thread of the run outlives wmain (a road that left early may have
    // started some); the code stands only once they have all ended.
    EndRunThreads(config);
    SetUnhandledExceptionFilter(EndingFaultFilter);
    return code;
}
