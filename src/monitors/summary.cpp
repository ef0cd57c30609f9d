// The configuration summary: one block saying what the run watches for and
// where the dumps go, rendered from the record and printed once.
#include "monitors/summary.h"

#include <cstdarg>

#include "diag/output.h"
#include "dump/upload_url.h"
#include "run/configuration.h"
#include "run/target_state.h"

namespace {

// Appends one formatted line to the text.
void Line(std::wstring& text, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    // The arguments are untyped here, so a caller must match the format exactly: a std::wstring
    // goes in as c_str(), a DWORD is cast to int for %d.
    text += vFormatText(format, args);
    va_end(args);
}

// Equality belongs to the upper side, matching the counter monitor's test, so a -p threshold of 80
// reads ">= 80".
const wchar_t* Comparison(bool below) {
    return below ? L"<" : L">=";
}

const wchar_t* OnOff(bool value) {
    return value ? L"Enabled" : L"Disabled";
}

// Keeps a null pointer from reaching a %s conversion; an unset folder or name prints as nothing.
const wchar_t* OrEmpty(const wchar_t* text) {
    return text ? text : L"";
}

}  // namespace

std::wstring RenderSummary(const MonitorConfiguration& config, const wchar_t* targetName, DWORD targetPid,
                           const wchar_t* targetImagePath) {
    std::wstring text;
    if (!config.TriggersConfigured) return text;

    bool cpuSet = config.CpuThreshold != kUnset32;
    bool commitSet = config.CommitThreshold != kUnset32;
    bool perfSet = config.PerfThreshold != kUnset64;

    if (targetName != nullptr && targetName[0] != L'\0') {
        Line(text, L"Process:               %s (%d)\n", targetName, static_cast<int>(targetPid));
    } else {
        Line(text, L"Monitoring PID:        %d\n", static_cast<int>(targetPid));
    }
    if (targetImagePath != nullptr && targetImagePath[0] != L'\0') {
        Line(text, L"Process image:         %s\n", targetImagePath);
    }

    if (!cpuSet) {
        Line(text, L"CPU threshold:         n/a\n");
    } else if (config.CpuSingleCore) {
        Line(text, L"CPU threshold:         %s %d%% of single core\n", Comparison(config.CpuBelow),
             static_cast<int>(config.CpuThreshold));
    } else {
        Line(text, L"CPU threshold:         %s %d%% of system\n", Comparison(config.CpuBelow),
             static_cast<int>(config.CpuThreshold));
    }

    Line(text, L"Performance counter:   %s\n", config.PerfCounterPath ? config.PerfCounterPath : L"n/a");
    if (perfSet) {
        Line(text, L"Performance threshold: %s %I64d\n", Comparison(config.PerfBelow), config.PerfThreshold);
    }

    if (!commitSet) {
        Line(text, L"Commit threshold:      n/a\n");
    } else {
        Line(text, L"Commit threshold:      %s %d MB\n", Comparison(config.CommitBelow),
             static_cast<int>(config.CommitThreshold));
    }

    if (config.TimedTrigger || cpuSet || commitSet || perfSet || config.HungWindow) {
        Line(text, L"Threshold seconds:     %d\n", config.ThresholdSeconds);
    } else {
        Line(text, L"Threshold seconds:     n/a\n");
    }

    Line(text, L"Hung window check:     %s\n", OnOff(config.HungWindow));
    Line(text, L"Log debug strings:     %s\n", OnOff(config.DebugStrings));

    if (config.ModuleLoadTrigger || config.ModuleUnloadTrigger) {
        Line(text, L"Module Load:           %s\n", OnOff(config.ModuleLoadTrigger));
        Line(text, L"Module Unload:         %s\n", OnOff(config.ModuleUnloadTrigger));
    }
    if (config.ThreadCreateTrigger || config.ThreadExitTrigger) {
        Line(text, L"Thread Create:         %s\n", OnOff(config.ThreadCreateTrigger));
        Line(text, L"Thread Exit:           %s\n", OnOff(config.ThreadExitTrigger));
    }

    const wchar_t* mode = L"Disabled";
    const wchar_t* breakpoints = L"";
    if (config.ExceptionMode == 1 || config.ExceptionMode == 2) {
        mode = config.ExceptionMode == 1 ? L"First Chance+Unhandled" : L"Unhandled";
        if (!config.IgnoreBreakpoints) breakpoints = L"+Breakpoints";
    }
    Line(text, L"Exception monitor:     %s%s\n", mode, breakpoints);

    Line(text, L"Exception filter:      [Includes]\n");
    for (const std::wstring& pattern : config.IncludeFilters) {
        Line(text, L"                       %s\n", pattern.c_str());
    }
    Line(text, L"                       [Excludes]\n");
    for (const std::wstring& pattern : config.ExcludeFilters) {
        Line(text, L"                       %s\n", pattern.c_str());
    }

    Line(text, L"Terminate monitor:     %s\n", OnOff(config.TerminationTrigger));
    Line(text, L"Cloning type:          %s\n",
         config.ClonePss ? L"PSS" : (config.CloneReflection ? L"Reflection" : L"Disabled"));
    if (config.ClonePss || config.CloneReflection) {
        Line(text, L"Concurrent limit:      %ld\n", static_cast<long>(config.ConcurrencyLimit));
        Line(text, L"Avoid outage:          %s\n", OnOff(config.AvoidOutage));
    } else {
        Line(text, L"Concurrent limit:      n/a\n");
        Line(text, L"Avoid outage:          n/a\n");
    }
    if (config.GcSuspendThreshold != -1) {
        Line(text, L".NET EE suspend threshold:      %d\n", config.GcSuspendThreshold);
    }
    Line(text, L"Number of dumps:       %d\n", config.DumpLimit);
    Line(text, L"Dump folder:           %s\\\n", OrEmpty(config.DumpFolder));
    Line(text, L"Dump filename/mask:    %s\n", OrEmpty(config.DumpName));
    Line(text, L"Queue to WER:          %s\n", OnOff(config.QueueToWer));
    UploadUrl upload;
    std::wstring refused;
    if (!config.UploadUrl.empty() && ParseUploadUrl(config.UploadUrl.c_str(), upload, refused))
        Line(text, L"Upload to:             %s\n", ShownUploadUrl(upload).c_str());
    Line(text, L"Kill after dump:       %s\n", OnOff(config.KillAfterDump));
    if (config.KeepDumps > 0) Line(text, L"Dumps kept:            %d newest of this image\n", config.KeepDumps);
    text += L"\n\nPress Ctrl-C to end monitoring without terminating the process.\n\n";
    return text;
}

bool PrintSummary(MonitorConfiguration& config) {
    // A zero timeout polls the event without blocking, which makes a repeated call return before
    // it prints.
    if (WaitForSingleObject(config.SummaryPrintedEvent, 0) == WAIT_OBJECT_0) return false;
    std::wstring text = RenderSummary(config, g_TargetName, g_TargetPid, g_TargetImagePath);
    // Values such as a folder with '%' in it are printed as they are.
    if (!text.empty()) PlainPrint(L"%s", text.c_str());
    // Set after printing, so a thread waiting on it continues behind the summary; it is set even
    // when the text was empty.
    SetEvent(config.SummaryPrintedEvent);
    return true;
}
