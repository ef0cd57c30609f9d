// Command-line parsing and validation: turns the argument vector into the
// configuration record and refuses, with one message each, the combinations
// the system cannot honour. -p/-pl open the performance-counter query, -log
// enables the file log and -cancel signals another instance while the
// command line is read.
#include "app/command_line.h"

#include <windows.h>
#include <pdh.h>
#include <versionhelpers.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>

#include "app/usage_text.h"
#include "diag/banner.h"
#include "diag/error_text.h"
#include "diag/file_log.h"
#include "diag/output.h"
#include "dump/dump_name_match.h"
#include "monitors/monitor_threads.h"
#include "dump/upload_url.h"
#include "platform/clone_entry_points.h"
#include "platform/command_line_quoting.h"
#include "run/configuration.h"
#include "run/target_state.h"

namespace {

constexpr size_t kPathPartChars = 260;  // DumpFolder copy limit and DumpName size
constexpr size_t kCancelNameChars = 20;
constexpr int kDefaultCloneMaximum = 5;

constexpr const wchar_t* kInstallOptionsMessage =
    L"When enabling AeDebug Just-in-Time support (-i), only the Triage (-mt), Mini (-mm), Full (-ma), "
    L"MiniPlus (-mp), Custom (-mc), Callback (-md), Kernel (-mk), Cloning via PSS (-r), Kill after Dump (-k), "
    L"Avoid Timeout (-at), Process Tree (-pt), WER (-wer), Upload (-upload) and Keep (-keep) arguments can be used.\n";

// The options that may follow -i directly without being taken as its folder.
constexpr const wchar_t* kInstallOptions[] = {
    L"mt", L"mm", L"ma", L"mac", L"mp", L"mc", L"md", L"mk", L"r", L"k", L"cp", L"at", L"pt", L"wer", L"keep", L"nobanner",
    L"upload",
};

// State of one parse that does not belong in the record.
struct ParseState {
    bool BannerSuppressed = false;
    bool FilterGiven = false;
    bool TargetGiven = false;
    bool TargetIsId = true;
};

// An option in either form: "-name" or "/name", any letter case.
bool IsOption(const wchar_t* argument, const wchar_t* name) {
    return argument != nullptr && (argument[0] == L'-' || argument[0] == L'/') && _wcsicmp(argument + 1, name) == 0;
}

bool IsInstallOption(const wchar_t* argument) {
    for (const wchar_t* name : kInstallOptions) {
        if (IsOption(argument, name)) return true;
    }
    return false;
}

bool AllDecimalDigits(const wchar_t* text) {
    for (const wchar_t* p = text; *p; ++p) {
        if (*p < L'0' || *p > L'9') return false;
    }
    return true;
}

// Decimal value for a signed 32-bit field: values above INT_MAX would turn
// negative and could collide with the -1 "not given" sentinel.
bool ParseInt(const wchar_t* text, int& value) {
    DWORD number = 0;
    if (!ParseNumber(text, false, number) || number > static_cast<DWORD>(INT_MAX)) return false;
    value = static_cast<int>(number);
    return true;
}

// Decimal value for an unsigned 32-bit field whose "not given" sentinel is
// 0xFFFFFFFF: that one value is refused so a given option never looks unset.
bool ParseThreshold(const wchar_t* text, DWORD& value) {
    DWORD number = 0;
    if (!ParseNumber(text, false, number) || number == kUnset32) return false;
    value = number;
    return true;
}

// The platform's "%ld" read of a handle value or process id.
bool ScanLong(const wchar_t* text, long& value) {
    return swscanf(text, L"%ld", &value) == 1;
}

int Usage(MonitorConfiguration& config) {
    return PrintUsage(config, false);
}

// Banner, then the refusal through the output channel; returns -1.
int Refuse(MonitorConfiguration& config, const wchar_t* format, ...) {
    PrintBanner(config.BannerPrintedEvent);
    va_list args;
    va_start(args, format);
    vpmwprintf(false, false, format, args);
    va_end(args);
    return -1;
}

// -cancel: sets the cancel event of another instance. Always -1.
int SignalCancelEvent(MonitorConfiguration& config, DWORD processId) {
    wchar_t name[kCancelNameChars] = {};
    FormatCancelEventName(name, kCancelNameChars, processId);
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
    if (event != nullptr) {
        SetEvent(event);
        CloseHandle(event);
        return -1;
    }
    DWORD error = GetLastError();
    Refuse(config, L"\nUnable to open cancel event named: %s\n", name);
    PrintErrorText(error);
    return -1;
}

// Banner, the step that failed (`format` with the counter path) and the text
// of the counter library's status; returns -1.
int ReportCounterFailure(MonitorConfiguration& config, PDH_STATUS status, const wchar_t* format,
                         const wchar_t* counter) {
    Refuse(config, format, counter);
    PrintErrorText(static_cast<DWORD>(status));
    return -1;
}

// -p/-pl: splits the path and opens the query the counter monitor samples.
int OpenPerformanceCounter(MonitorConfiguration& config, const wchar_t* counter) {
    if (!SplitCounterPath(counter, config.PerfObject, config.PerfInstance, config.PerfCounterName)) {
        return Refuse(config, L"Invalid performance format:\n");
    }
    config.PerfCounterPath = counter;

    PDH_STATUS status = PdhOpenQueryW(nullptr, 0, &config.PerfQuery);
    if (status != ERROR_SUCCESS) {
        return ReportCounterFailure(config, status, L"Error opening performance counter database:\n", counter);
    }
    status = PdhAddCounterW(config.PerfQuery, counter, 0, &config.PerfCounter);
    if (status != ERROR_SUCCESS) {
        return ReportCounterFailure(config, status, L"Error opening performance counter \"%s\":\n", counter);
    }
    status = PdhCollectQueryData(config.PerfQuery);
    if (status != ERROR_SUCCESS) {
        return ReportCounterFailure(config, status, L"Error querying performance counter \"%s\":\n", counter);
    }
    return 0;
}

// -r: picks the cloning interface the system has.
int EnableCloning(MonitorConfiguration& config) {
    CloneSupport support = g_CloneSupportProbe ? g_CloneSupportProbe() : CloneSupport{};
    if (support.Pss) {
        config.ClonePss = true;
        config.CloneReflection = false;
    } else if (support.Reflection) {
        config.CloneReflection = true;
        config.ClonePss = false;
    } else if (!support.SystemNewEnough) {
        return Refuse(config, L"Process cloning requires Windows 7 or higher.\n");
    } else {
        // A system of the right version without either interface (a
        // stripped-down or emulated system): say what is missing.
        return Refuse(config, L"Process cloning (-r) is not available: this system has neither process snapshots "
                              L"(PssCaptureSnapshot in kernel32.dll) nor process reflection "
                              L"(RtlCreateProcessReflection in ntdll.dll).\n");
    }
    return 0;
}

int CloneMaximumFromEnvironment() {
    wchar_t value[16] = {};
    DWORD length = GetEnvironmentVariableW(L"CORVANE_CONCURRENT_MAX_LIMIT", value, 16);
    if (length == 0) return CloneConcurrencyMaximum(nullptr);
    // Longer than the buffer: far beyond the 9 characters allowed.
    if (length >= 16) return kDefaultCloneMaximum;
    return CloneConcurrencyMaximum(value);
}

// -i [Dump_Folder]. 0, or -1 after a printed refusal; `index` moves past a
// consumed folder.
int ParseInstall(MonitorConfiguration& config, int argc, wchar_t** argv, int& index) {
    config.InstallAeDebug = true;
    const wchar_t* next = index + 1 < argc ? argv[index + 1] : nullptr;
    DumpPathResult result;
    const wchar_t* path;
    wchar_t current[kDumpFolderChars] = {};
    if (next == nullptr || IsInstallOption(next)) {
        DWORD length = GetCurrentDirectoryW(kDumpFolderChars, current);
        if (length == 0 || length >= kDumpFolderChars) current[0] = L'\0';
        path = current;
        result = AssignDumpPath(config, current, false);
    } else if (next[0] == L'-' || next[0] == L'/') {
        return Refuse(config, kInstallOptionsMessage);
    } else {
        path = next;
        result = AssignDumpPath(config, next, false);
        ++index;
    }
    if (result != DumpPathResult::Ok) return ReportDumpPathFailure(config, result, path);
    return 0;
}

// -upload <URL>: an http or https address, given once. 0, or -1 after a
// printed refusal, which never repeats the address (its query string is the
// service's key).
int ParseUpload(MonitorConfiguration& config, const wchar_t* url) {
    if (url == nullptr || !config.UploadUrl.empty()) return Usage(config);
    UploadUrl parsed;
    std::wstring reason;
    if (!ParseUploadUrl(url, parsed, reason))
        return Refuse(config, L"The upload address (-upload) is refused: %s\n", reason.c_str());
    config.UploadUrl = url;
    return 0;
}

// Any of the options that a post-mortem run or the install road refuses.
bool MonitoringOptionGiven(const MonitorConfiguration& config) {
    return config.DumpLimit != -1 || config.CpuThreshold != kUnset32 || config.CommitThreshold != kUnset32 ||
           config.PerfThreshold != kUnset64 || config.WaitForProcess || config.HungWindow ||
           config.TerminationTrigger || config.ExceptionMode != 0 || config.DebugStrings ||
           config.ModuleLoadTrigger || config.ModuleUnloadTrigger || config.ThreadCreateTrigger ||
           config.ThreadExitTrigger;
}

// The checks after the loop, in their order; 0 or -1.
int Validate(MonitorConfiguration& config, const ParseState& state) {
    const bool cpuGiven = config.CpuThreshold != kUnset32;
    const bool commitGiven = config.CommitThreshold != kUnset32;
    const bool perfGiven = config.PerfThreshold != kUnset64;
    const bool limitGiven = config.DumpLimit != -1;
    const bool secondsGiven = config.ThresholdSeconds != -1;
    const bool gcGiven = config.GcSuspendThreshold != -1;
    const bool jit = config.JitInfoAddress != kJitAddressUnset;

    if (state.TargetGiven && config.WaitForProcess && state.TargetIsId) {
        return Refuse(config, L"The wait option requires the process be specified by name.\n");
    }
    if (secondsGiven && !limitGiven && !cpuGiven && !commitGiven && !perfGiven && !config.HungWindow) {
        return Refuse(config,
                      L"Seconds (-s) are only supported for timer (-n), CPU usage (-c), memory commit (-m), "
                      L"performance counter (-p) and hung window (-h).\n");
    }
    // -n alone is the timed trigger. Debug strings (-l) count as a trigger
    // too: with them -n is the number of debug-string dumps.
    if (limitGiven && config.ExceptionMode == 0 && !config.TerminationTrigger && !cpuGiven && !commitGiven &&
        !perfGiven && !config.HungWindow && !gcGiven && !config.DebugStrings) {
        config.TimedTrigger = true;
    }
    if (config.CpuSingleCore && !cpuGiven) {
        return Refuse(config, L"Single core scale (-u) requires CPU usage (-c).\n");
    }
    if (config.ExceptionMode == 0) {
        if (!config.IgnoreBreakpoints) {
            return Refuse(config, L"Breakpoints (-b) require exception monitoring (-e).\n");
        }
        if (state.FilterGiven && !config.DebugStrings) {
            return Refuse(config,
                          L"Filtering (-f/-fx) requires exception monitoring (-e) and/or debug logging (-l).\n");
        }
        if (config.NativeOnly && !config.DebugStrings) {
            return Refuse(config,
                          L"Running as just a native debugger (-g) requires exception monitoring (-e) and/or "
                          L"debug logging (-l).\n");
        }
    }
    if (config.CloneReflection) {
        if (config.TerminationTrigger) {
            return Refuse(config,
                          L"Process cloning via reflection (-r) can't be used with process termination (-t) due "
                          L"to OS limitations.\n");
        }
        if (config.ExceptionMode != 0) {
            return Refuse(config,
                          L"Process cloning via reflection (-r) can't be used with process exceptions (-e) due to "
                          L"OS limitations.\n");
        }
        if (config.DebugStrings) {
            return Refuse(config,
                          L"Process cloning via reflection (-r) can't be used with debug logging (-l) due to OS "
                          L"limitations.\n");
        }
    }
    if (config.ClonePss && config.KernelDump) {
        return Refuse(config,
                      L"Process cloning via PSS (-r) can't be used with kernel dumping (-mk) due to OS "
                      L"limitations.\n");
    }
    if (config.AvoidOutage && !config.ClonePss && !config.CloneReflection) {
        return Refuse(config, L"Avoid outage (-a) requires process cloning (-r).\n");
    }
    if (jit && MonitoringOptionGiven(config)) {
        return Refuse(config,
                      L"Just-in-Time can only be used with the Mini, MiniPlus (-mp), Full (-ma) and Custom "
                      L"MiniDumpCallbackRoutine (-d) arguments.\n");
    }
    if (config.KillAfterDump && !config.InstallAeDebug && !jit) {
        return Refuse(config, L"Kill after dump is only valid with AeDebug Just-in-Time support (-i).\n");
    }
    if (config.InstallAeDebug && (config.CloneReflection || jit || MonitoringOptionGiven(config))) {
        return Refuse(config, kInstallOptionsMessage);
    }
    // Without the process name in the dump names, the dumps of this image
    // cannot be told from those of others in the same folder.
    if (config.KeepDumps > 0 && config.DumpName != nullptr && config.DumpName[0] != L'\0' &&
        !MaskNamesProcess(config.DumpName)) {
        return Refuse(config,
                      L"Keep (-keep) requires a dump file name that contains PROCESSNAME, so that the dumps of "
                      L"this process can be told from others: %s\n",
                      config.DumpName);
    }
    return 0;
}

}  // namespace

CloneSupportProbe g_CloneSupportProbe = ProbeCloneSupport;

CloneSupport ProbeCloneSupport() {
    // The same source as the dump engine's entries, so the command line never
    // picks a mode the engine cannot call.
    const CloneEntryPoints entries = g_CloneEntrySource();
    CloneSupport support;
    support.Pss = entries.PssCaptureSnapshot != nullptr;
    support.Reflection = entries.RtlCreateProcessReflection != nullptr;
    support.SystemNewEnough = IsWindows7OrGreater();
    return support;
}

bool ParseNumber64(const wchar_t* text, bool hexadecimal, ULONG64& value) {
    if (text == nullptr) return false;
    ULONG64 result = 0;
    const ULONG64 base = hexadecimal ? 16 : 10;
    for (const wchar_t* p = text; *p; ++p) {
        ULONG64 digit;
        if (*p >= L'0' && *p <= L'9') {
            digit = static_cast<ULONG64>(*p - L'0');
        } else if (hexadecimal && *p >= L'A' && *p <= L'F') {
            digit = static_cast<ULONG64>(*p - L'A' + 10);
        } else if (hexadecimal && *p >= L'a' && *p <= L'f') {
            digit = static_cast<ULONG64>(*p - L'a' + 10);
        } else {
            return false;
        }
        // A value beyond 64 bits would wrap around to a small, wrong number.
        if (result > (ULLONG_MAX - digit) / base) return false;
        result = result * base + digit;
    }
    value = result;
    return true;
}

bool ParseNumber(const wchar_t* text, bool hexadecimal, DWORD& value) {
    ULONG64 result = 0;
    if (!ParseNumber64(text, hexadecimal, result) || result > 0xFFFFFFFFull) return false;
    value = static_cast<DWORD>(result);
    return true;
}

DumpPathResult AssignDumpPath(MonitorConfiguration& config, const wchar_t* path, bool fileNameAllowed) {
    free(config.DumpFolder);
    free(config.DumpName);
    config.DumpFolder = static_cast<wchar_t*>(calloc(kDumpFolderChars, sizeof(wchar_t)));
    config.DumpName = static_cast<wchar_t*>(calloc(kDumpNameChars, sizeof(wchar_t)));
    if (config.DumpFolder == nullptr || config.DumpName == nullptr || path == nullptr) return DumpPathResult::Failed;

    DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        size_t length = wcslen(path);
        size_t kept = (length > 0 && path[length - 1] == L'\\') ? length - 1 : length;
        if (kept >= kPathPartChars) return DumpPathResult::FolderTooLong;
        wcsncpy(config.DumpFolder, path, kPathPartChars - 1);
        config.DumpFolder[kPathPartChars - 1] = L'\0';
    } else {
        wchar_t* filePart = nullptr;
        DWORD length = GetFullPathNameW(path, kDumpFolderChars, config.DumpFolder, &filePart);
        if (length == 0) {
            config.DumpFolder[0] = L'\0';
            return DumpPathResult::Failed;
        }
        if (length >= kDumpFolderChars) {
            // The buffer was too small and holds nothing usable.
            config.DumpFolder[0] = L'\0';
            return DumpPathResult::FolderTooLong;
        }
        if (filePart != nullptr && *filePart != L'\0') {
            // DumpFolder keeps the full path for the directory-missing report.
            if (!fileNameAllowed) return DumpPathResult::Failed;
            if (wcslen(filePart) >= kPathPartChars) return DumpPathResult::NameTooLong;
            wcscpy(config.DumpName, filePart);
            wchar_t* extension = nullptr;
            for (wchar_t* found = wcsstr(config.DumpName, L".dmp"); found; found = wcsstr(found + 1, L".dmp")) {
                extension = found;
            }
            if (extension) *extension = L'\0';
            *filePart = L'\0';
        }
        size_t folder = wcslen(config.DumpFolder);
        size_t kept = (folder > 0 && config.DumpFolder[folder - 1] == L'\\') ? folder - 1 : folder;
        if (kept >= kPathPartChars) return DumpPathResult::FolderTooLong;
    }

    size_t length = wcslen(config.DumpFolder);
    if (length == 0) return DumpPathResult::Failed;
    if (config.DumpFolder[length - 1] == L'\\') config.DumpFolder[length - 1] = L'\0';
    return DumpPathResult::Ok;
}

int ReportDirectoryMissing(MonitorConfiguration& config) {
    PrintBanner(config.BannerPrintedEvent);
    PlainPrint(L"\nThe directory does not exist: %s\n\n", config.DumpFolder ? config.DumpFolder : L"");
    return -1;
}

int ReportDumpPathFailure(MonitorConfiguration& config, DumpPathResult result, const wchar_t* path) {
    switch (result) {
        case DumpPathResult::FolderTooLong:
            PrintBanner(config.BannerPrintedEvent);
            PlainPrint(L"\nThe dump folder is too long (more than 259 characters): %s\n\n", path ? path : L"");
            return -1;
        case DumpPathResult::NameTooLong:
            PrintBanner(config.BannerPrintedEvent);
            PlainPrint(L"\nThe dump file name is too long (more than 259 characters): %s\n\n", path ? path : L"");
            return -1;
        default:
            return ReportDirectoryMissing(config);
    }
}

bool AppendFilterItems(const wchar_t* argument, std::list<std::wstring>& filters) {
    if (argument == nullptr) return true;
    const wchar_t* item = argument;
    for (;;) {
        const wchar_t* comma = wcschr(item, L',');
        size_t length = comma ? static_cast<size_t>(comma - item) : wcslen(item);
        // An empty item at the very end (a trailing comma) ends the list.
        if (comma == nullptr && length == 0) break;
        std::wstring pattern;
        if (length == 0 || item[0] != L'*') pattern.push_back(L'*');
        pattern.append(item, length);
        if (length == 0 || item[length - 1] != L'*') pattern.push_back(L'*');
        if (pattern.size() > kMaxFilterChars) return false;
        filters.push_back(pattern);
        if (comma == nullptr) break;
        item = comma + 1;
    }
    return true;
}

bool BuildLaunchCommandLine(wchar_t* buffer, size_t chars, const wchar_t* image, int argCount,
                            wchar_t* const* args) {
    if (buffer == nullptr || chars == 0) return false;
    buffer[0] = L'\0';
    std::wstring line = L"\"";
    line += image ? image : L"";
    line += L"\" ";
    for (int i = 0; i < argCount; ++i) {
        const wchar_t* argument = args[i];
        if (ArgumentNeedsQuotes(argument)) {
            line += L" ";
            line += QuoteArgument(argument);
            line += L" ";
        } else {
            line += L" ";
            line += argument;
        }
    }
    if (line.size() >= chars) return false;
    wcscpy(buffer, line.c_str());
    return true;
}

bool SplitCounterPath(const wchar_t* path, wchar_t* object, wchar_t* instance, wchar_t* counter) {
    if (path == nullptr) return false;
    const int length = static_cast<int>(wcslen(path));
    wchar_t o[kPerfPartChars] = {};
    wchar_t i[kPerfPartChars] = {};
    wchar_t c[kPerfPartChars] = {};
    // %l[ is the wide set in every runtime. %n tells how far the pattern got: a part cut at 259 characters, or a
    // line feed in the counter, leaves text behind and is refused.
    int consumed = -1;
    if (swscanf(path, L"\\%259l[^(](%259l[^)])\\%259l[^\n]%n", o, i, c, &consumed) == 3 && consumed == length) {
        wcscpy(object, o);
        wcscpy(instance, i);
        wcscpy(counter, c);
        return true;
    }
    o[0] = c[0] = L'\0';
    consumed = -1;
    if (swscanf(path, L"\\%259l[^\\]\\%259l[^\n]%n", o, c, &consumed) == 2 && consumed == length) {
        wcscpy(object, o);
        instance[0] = L'\0';
        wcscpy(counter, c);
        return true;
    }
    return false;
}

int CloneConcurrencyMaximum(const wchar_t* environmentValue) {
    if (environmentValue == nullptr || wcslen(environmentValue) > 9) return kDefaultCloneMaximum;
    long value = 0;
    if (swscanf(environmentValue, L"%ld", &value) == 1 && value >= 1 && value <= 999) {
        return static_cast<int>(value);
    }
    return kDefaultCloneMaximum;
}

bool TakeCloneCount(const wchar_t* next, int maximum, int& count) {
    DWORD value = 0;
    if (next == nullptr || !ParseNumber(next, false, value) || value == 0) return false;
    if (value > static_cast<DWORD>(maximum)) return false;
    count = static_cast<int>(value);
    return true;
}

int ParseCommandLine(MonitorConfiguration& config, int argc, wchar_t** argv) {
    ParseState state;
    state.BannerSuppressed = HasNoBannerArgument(argc, argv);
    if (argc < 2) return Usage(config);

    bool stop = false;
    for (int i = 1; i < argc && !stop; ++i) {
        const wchar_t* arg = argv[i];
        const bool hasNext = i + 1 < argc;
        const wchar_t* next = hasNext ? argv[i + 1] : nullptr;

        if (IsOption(arg, L"?")) {
            return PrintUsage(config, hasNext && IsOption(next, L"e"));
        } else if (IsOption(arg, L"nobanner")) {
            // The banner print looks for it itself.
        } else if (IsOption(arg, L"a")) {
            config.AvoidOutage = true;
        } else if (IsOption(arg, L"at")) {
            int seconds = 0;
            if (!hasNext || !ParseInt(next, seconds) || seconds > INT_MAX / 1000) return Usage(config);
            config.AvoidTimeout = seconds * 1000;
            ++i;
        } else if (IsOption(arg, L"b")) {
            config.IgnoreBreakpoints = false;
        } else if (IsOption(arg, L"c") || IsOption(arg, L"cl")) {
            DWORD value = 0;
            if (!hasNext || config.CpuThreshold != kUnset32 || !ParseThreshold(next, value)) return Usage(config);
            config.CpuThreshold = value;
            config.CpuBelow = IsOption(arg, L"cl");
            config.TriggersConfigured = true;
            ++i;
        } else if (IsOption(arg, L"cp")) {
            int workers = 0;
            if (!hasNext) return Usage(config);
            if (!ParseInt(next, workers)) {
                // A number too large for the count is named; anything else
                // is a malformed command line.
                if (next[0] == L'\0' || !AllDecimalDigits(next)) return Usage(config);
                return Refuse(config, L"Compression workers (-cp): %s is refused, as it is above the maximum of %d.\n",
                              next, INT_MAX);
            }
            config.CompressionWorkers = workers;
            ++i;
        } else if (IsOption(arg, L"cancel")) {
            DWORD processId = 0;
            if (!hasNext || !ParseNumber(next, false, processId)) return Usage(config);
            return SignalCancelEvent(config, processId);
        } else if (IsOption(arg, L"dc")) {
            if (!hasNext || !config.DumpComment.empty()) return Usage(config);
            config.DumpComment = next;
            ++i;
        } else if (IsOption(arg, L"e")) {
            config.ExceptionMode = 2;
            if (hasNext && wcscmp(next, L"1") == 0) {
                config.ExceptionMode = 1;
                ++i;
            } else {
                if (hasNext && wcscmp(next, L"2") == 0) ++i;
                config.NativeOnly = true;
            }
            config.TriggersConfigured = true;
            config.DebugTarget = true;
        } else if (IsOption(arg, L"f") || IsOption(arg, L"fx")) {
            if (!hasNext) return Usage(config);
            const bool include = IsOption(arg, L"f");
            state.FilterGiven = true;
            ++i;
            if (next[0] == L'\0') {
                // An empty filter of one kind lets nothing through the other.
                (include ? config.ExcludeFilters : config.IncludeFilters).push_back(L"*");
            } else if (!AppendFilterItems(next, include ? config.IncludeFilters : config.ExcludeFilters)) {
                return Refuse(config,
                              L"A filter (-f/-fx) is too long: each item may have at most 1023 characters, "
                              L"including the wildcards added around it.\n");
            }
        } else if (IsOption(arg, L"g")) {
            config.NativeOnly = true;
        } else if (IsOption(arg, L"h")) {
            config.HungWindow = true;
            config.TriggersConfigured = true;
        } else if (IsOption(arg, L"i")) {
            if (ParseInstall(config, argc, argv, i) != 0) return -1;
        } else if (IsOption(arg, L"j")) {
            if (i + 4 >= argc) return Usage(config);
            long processId = 0;
            long event = 0;
            ULONG64 address = 0;
            if (!ScanLong(argv[i + 2], processId) || !ScanLong(argv[i + 3], event) ||
                !ParseNumber64(argv[i + 4], true, address)) {
                return Usage(config);
            }
            DumpPathResult result = AssignDumpPath(config, argv[i + 1], false);
            if (result != DumpPathResult::Ok) return ReportDumpPathFailure(config, result, argv[i + 1]);
            g_TargetPid = static_cast<DWORD>(processId);
            config.JitEvent = static_cast<ULONG64>(static_cast<LONG_PTR>(event));
            config.JitInfoAddress = address;
            i += 4;
        } else if (IsOption(arg, L"jx")) {
            if (i + 2 >= argc) return Usage(config);
            long handle = 0;
            ULONG64 address = 0;
            if (!ScanLong(argv[i + 1], handle) || !ParseNumber64(argv[i + 2], true, address)) return Usage(config);
            config.JitAltProcess = static_cast<ULONG64>(static_cast<LONG_PTR>(handle));
            config.JitAltInfoAddress = address;
            i += 2;
        } else if (IsOption(arg, L"k")) {
            config.KillAfterDump = true;
        } else if (IsOption(arg, L"keep")) {
            int count = 0;
            if (!hasNext || !ParseInt(next, count) || count == 0) return Usage(config);
            config.KeepDumps = count;
            ++i;
        } else if (IsOption(arg, L"l")) {
            config.DebugStrings = true;
            config.TriggersConfigured = true;
            config.DebugTarget = true;
        } else if (IsOption(arg, L"log")) {
            config.LogToFile = true;
            g_Logger.EnableFileLogging();
        } else if (IsOption(arg, L"m") || IsOption(arg, L"ml")) {
            DWORD value = 0;
            if (!hasNext || config.CommitThreshold != kUnset32 || !ParseThreshold(next, value)) {
                return Usage(config);
            }
            config.CommitThreshold = value;
            config.CommitBelow = IsOption(arg, L"ml");
            config.TriggersConfigured = true;
            ++i;
        } else if (IsOption(arg, L"ma")) {
            config.DumpFull = true;
        } else if (IsOption(arg, L"mac")) {
            config.DumpFullCompressed = true;
        } else if (IsOption(arg, L"mc")) {
            DWORD mask = 0;
            if (!hasNext || !ParseNumber(next, true, mask)) return Usage(config);
            config.DumpCustom = true;
            config.CustomDumpMask = mask;
            ++i;
        } else if (IsOption(arg, L"md")) {
            if (!hasNext) return Usage(config);
            config.DumpCallback = true;
            config.CallbackLibrary = next;
            ++i;
        } else if (IsOption(arg, L"mk")) {
            config.KernelDump = true;
        } else if (IsOption(arg, L"mm")) {
            config.DumpMini = true;
        } else if (IsOption(arg, L"mp")) {
            config.DumpMiniPlus = true;
        } else if (IsOption(arg, L"mt")) {
            config.DumpTriage = true;
        } else if (IsOption(arg, L"n")) {
            int count = 0;
            if (!hasNext || !ParseInt(next, count) || count == 0) return Usage(config);
            config.DumpLimit = count;
            config.TriggersConfigured = true;
            ++i;
        } else if (IsOption(arg, L"o")) {
            config.Overwrite = true;
        } else if (IsOption(arg, L"p") || IsOption(arg, L"pl")) {
            if (i + 2 >= argc || config.PerfThreshold != kUnset64) return Usage(config);
            ULONG64 threshold = 0;
            // Above the signed 64-bit range the value would turn negative.
            if (!ParseNumber64(argv[i + 2], false, threshold) || threshold > static_cast<ULONG64>(LLONG_MAX)) {
                return Usage(config);
            }
            config.PerfThreshold = static_cast<LONGLONG>(threshold);
            if (OpenPerformanceCounter(config, argv[i + 1]) != 0) return -1;
            if (IsOption(arg, L"pl")) config.PerfBelow = true;
            config.TriggersConfigured = true;
            i += 2;
        } else if (IsOption(arg, L"pt")) {
            config.ProcessTree = true;
        } else if (IsOption(arg, L"r")) {
            int count = 0;
            if (hasNext && TakeCloneCount(next, CloneMaximumFromEnvironment(), count)) {
                config.ConcurrencyLimit = count;
                ++i;
            }
            if (EnableCloning(config) != 0) return -1;
        } else if (IsOption(arg, L"s")) {
            int seconds = 0;
            if (!hasNext || !ParseInt(next, seconds) || seconds == 0) return Usage(config);
            config.ThresholdSeconds = seconds;
            config.TriggersConfigured = true;
            ++i;
        } else if (IsOption(arg, L"t")) {
            config.TerminationTrigger = true;
            config.TriggersConfigured = true;
            config.DebugTarget = true;
        } else if (IsOption(arg, L"tgp")) {
            DWORD milliseconds = 0;
            if (!hasNext || !ParseNumber(next, false, milliseconds)) return Usage(config);
            config.TerminationGracePeriod = milliseconds;
            ++i;
        } else if (IsOption(arg, L"u")) {
            // The uninstall road: -u alone, or with -nobanner as the only other argument.
            const bool onlyOption = argc == 2 || (argc == 3 && state.BannerSuppressed);
            if (onlyOption) {
                config.UninstallAeDebug = true;
                stop = true;
            } else {
                config.CpuSingleCore = true;
            }
        } else if (IsOption(arg, L"upload")) {
            if (ParseUpload(config, next) != 0) return -1;
            ++i;
        } else if (IsOption(arg, L"w")) {
            config.WaitForProcess = true;
        } else if (IsOption(arg, L"wer")) {
            config.QueueToWer = true;
        } else if (IsOption(arg, L"x")) {
            if (i + 2 >= argc) return Usage(config);
            DumpPathResult result = AssignDumpPath(config, argv[i + 1], false);
            if (result != DumpPathResult::Ok) return ReportDumpPathFailure(config, result, argv[i + 1]);
            config.LaunchTarget = argv[i + 2];
            if (!BuildLaunchCommandLine(config.LaunchCommandLine, kLaunchCommandLineChars, argv[i + 2],
                                        argc - (i + 3), argv + i + 3)) {
                return Refuse(config,
                              L"The command line of the program to launch (-x) is longer than 2047 characters.\n");
            }
            stop = true;
        } else if (IsOption(arg, L"y")) {
            if (i + 6 != argc - 1) return Usage(config);
            config.PackageDebugMode = true;
            DumpPathResult result = AssignDumpPath(config, argv[i + 1], false);
            if (result != DumpPathResult::Ok) return ReportDumpPathFailure(config, result, argv[i + 1]);
            config.LaunchTarget = argv[i + 2];
            DWORD processId = 0;
            if (_wcsicmp(argv[i + 3], L"-p") != 0 || _wcsicmp(argv[i + 5], L"-tid") != 0 ||
                !ParseNumber(argv[i + 4], false, processId)) {
                return Usage(config);
            }
            g_TargetPid = processId;
            state.TargetGiven = true;
            stop = true;
        } else if (IsOption(arg, L"net_gc_suspend")) {
            int milliseconds = 0;
            if (!hasNext || !ParseInt(next, milliseconds)) return Usage(config);
            config.GcSuspendThreshold = milliseconds;
            config.TriggersConfigured = true;
            ++i;
        } else if (IsOption(arg, L"64")) {
            config.Wow64As32Bit = false;
        } else if (IsOption(arg, L"ld")) {
            config.ModuleLoadTrigger = true;
        } else if (IsOption(arg, L"ud")) {
            config.ModuleUnloadTrigger = true;
        } else if (IsOption(arg, L"ct")) {
            config.ThreadCreateTrigger = true;
        } else if (IsOption(arg, L"et")) {
            config.ThreadExitTrigger = true;
        } else if (!state.TargetGiven) {
            state.TargetGiven = true;
            if (AllDecimalDigits(arg)) {
                DWORD processId = 0;
                if (arg[0] == L'\0' || !ParseNumber(arg, false, processId)) return Usage(config);
                g_TargetPid = processId;
            } else {
                g_TargetName = arg;
                state.TargetIsId = false;
            }
        } else {
            if (config.DumpFolder != nullptr) return Usage(config);
            DumpPathResult result = AssignDumpPath(config, arg, true);
            if (result != DumpPathResult::Ok) return ReportDumpPathFailure(config, result, arg);
        }
    }

    if (g_TargetPid == 0 && g_TargetName == nullptr && config.LaunchTarget == nullptr && !config.InstallAeDebug &&
        !config.UninstallAeDebug) {
        return Usage(config);
    }
    return Validate(config, state);
}
