// Command-line parsing and validation: one table of the options (name,
// arity, handler, marks) turns the argument vector into the configuration
// record; the checks after it refuse, with one message each, the
// combinations the system cannot honour. -p/-pl open the
// performance-counter query, -log enables the file log and -cancel signals
// another instance while the command line is read.
#include "app/command_line.h"

#include <windows.h>
#include <pdh.h>
#include <versionhelpers.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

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
#include "platform/handles.h"
#include "run/configuration.h"
#include "run/target_state.h"

namespace {

// 259 characters plus the terminator.
constexpr size_t kPathPartChars = 260;  // DumpFolder copy limit and DumpName size
constexpr size_t kCancelNameChars = 20;
constexpr int kDefaultCloneMaximum = 5;

// State of one parse that does not belong in the record.
struct ParseState {
    int ArgumentCount = 0;  // argc of the line
    bool BannerSuppressed = false;
    bool FilterGiven = false;
    bool TargetGiven = false;
    bool TargetIsId = true;
    bool MonitoringGiven = false;  // an option of a monitoring run (kMonitoring)
};

// An option in either form: "-name" or "/name", any letter case.
bool IsOption(const wchar_t* argument, const wchar_t* name) {
    // The prefix test comes first and fails on an empty string, so argument + 1 stays inside the
    // text. The whole name must match: -ma is not taken for -m, and the order of the tests in
    // ParseCommandLine does not matter for that.
    return argument != nullptr && (argument[0] == L'-' || argument[0] == L'/') && _wcsicmp(argument + 1, name) == 0;
}

// Whether `argument` is an option that may follow -i directly (the table's
// kFollowsInstall rows), and the -i refusal that names them.
bool MayFollowInstall(const wchar_t* argument);
std::wstring InstallOptionsMessage();

// An empty text counts as all digits, so a caller that needs a number has to test for that
// separately.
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
    // 2147483647 is the largest accepted value. On failure the caller's variable keeps its old
    // content.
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
    // Unlike ParseNumber this accepts a minus sign, which is needed because the Debugger command
    // prints both values with %ld: a value with its top bit set arrives here as a negative number.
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
    // The list is handed on as it is, so format and arguments must agree just as for printf. User
    // text belongs in the arguments, not in the format.
    vpmwprintf(false, false, format, args);
    va_end(args);
    return -1;
}

// Banner and "The directory does not exist" with the current DumpFolder; -1.
int ReportDirectoryMissing(MonitorConfiguration& config) {
    PrintBanner(config.BannerPrintedEvent);
    // After a refused path DumpFolder normally holds the expanded form, which shows the user where
    // the folder was looked for. It can be null when memory ran out.
    PlainPrint(L"\nThe directory does not exist: %s\n\n", config.DumpFolder ? config.DumpFolder : L"");
    return -1;
}

// Banner and the message that fits `result` (the directory-missing report
// for Failed); -1.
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

// -cancel: sets the cancel event of another instance. Always -1.
int SignalCancelEvent(MonitorConfiguration& config, DWORD processId) {
    wchar_t name[kCancelNameChars] = {};
    FormatCancelEventName(name, kCancelNameChars, processId);
    UniqueHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, name));
    if (event) {
        SetEvent(event.get());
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
    // One of the callers passes a format without %s; the surplus argument is then ignored.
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

    // A null data source means live data, not a log file.
    PDH_STATUS status = PdhOpenQueryW(nullptr, 0, &config.PerfQuery);
    if (status != ERROR_SUCCESS) {
        return ReportCounterFailure(config, status, L"Error opening performance counter database:\n", counter);
    }
    status = PdhAddCounterW(config.PerfQuery, counter, 0, &config.PerfCounter);
    if (status != ERROR_SUCCESS) {
        return ReportCounterFailure(config, status, L"Error opening performance counter \"%s\":\n", counter);
    }
    // Collecting once here shows that the counter can be read and gives the first sample. Rate
    // counters need two samples before they have a value.
    status = PdhCollectQueryData(config.PerfQuery);
    if (status != ERROR_SUCCESS) {
        return ReportCounterFailure(config, status, L"Error querying performance counter \"%s\":\n", counter);
    }
    return 0;
}

// -r: picks the cloning interface the system has.
int EnableCloning(MonitorConfiguration& config) {
    // The probe is called through the pointer at the time -r is read, so a replacement has to be
    // set before parsing.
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

// The upper limit for the count after -r. A missing or unusable variable gives the default of 5.
int CloneMaximumFromEnvironment() {
    wchar_t value[16] = {};
    DWORD length = GetEnvironmentVariableW(L"CORVANE_CONCURRENT_MAX_LIMIT", value, 16);
    // Zero covers a variable that is not set as well as one that is empty.
    if (length == 0) return CloneConcurrencyMaximum(nullptr);
    // Longer than the buffer: far beyond the 9 characters allowed.
    if (length >= 16) return kDefaultCloneMaximum;
    return CloneConcurrencyMaximum(value);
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
    if (jit && state.MonitoringGiven) {
        return Refuse(config,
                      L"Just-in-Time can only be used with the Mini, MiniPlus (-mp), Full (-ma) and Custom "
                      L"MiniDumpCallbackRoutine (-d) arguments.\n");
    }
    if (config.KillAfterDump && !config.InstallAeDebug && !jit) {
        return Refuse(config, L"Kill after dump is only valid with AeDebug Just-in-Time support (-i).\n");
    }
    if (config.InstallAeDebug && (config.CloneReflection || jit || state.MonitoringGiven)) {
        return Refuse(config, InstallOptionsMessage().c_str());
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

// The probe that -r asks. It can be replaced to pretend a different system; EnableCloning tests it
// for null before the call.
CloneSupportProbe g_CloneSupportProbe = ProbeCloneSupport;

// An interface counts as present when its entry point was found. The version does not decide the
// mode, it just lets EnableCloning choose between its two refusals.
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

// Strict conversion: no sign, no blanks, no 0x prefix and nothing after the digits. An empty text
// gives 0 and succeeds, so callers for whom that matters must check first. The caller's value is
// written on success only.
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
    // Parsing in 64 bits first makes the range test possible: 4294967296 is seen as too large
    // instead of becoming 0.
    if (!ParseNumber64(text, hexadecimal, result) || result > 0xFFFFFFFFull) return false;
    value = static_cast<DWORD>(result);
    return true;
}

DumpPathResult AssignDumpPath(MonitorConfiguration& config, const wchar_t* path, bool fileNameAllowed) {
    const bool stored = UseOwnDumpFolder(config);
    if (!UseOwnDumpName(config) || !stored || path == nullptr) return DumpPathResult::Failed;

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

// Adds one wildcard pattern per comma-separated item. "abc,*def" gives *abc* and *def*: a star
// that is already there is not doubled. Returns false at the first item that is too long, and the
// items before it stay in the list.
bool AppendFilterItems(const wchar_t* argument, std::list<std::wstring>& filters) {
    if (argument == nullptr) return true;
    const wchar_t* item = argument;
    for (;;) {
        const wchar_t* comma = wcschr(item, L',');
        size_t length = comma ? static_cast<size_t>(comma - item) : wcslen(item);
        // An empty item at the very end (a trailing comma) ends the list.
        if (comma == nullptr && length == 0) break;
        std::wstring pattern;
        // An empty item between two commas gets a star from both tests and becomes **. The length
        // is tested first so that item[length - 1] is not read for it.
        if (length == 0 || item[0] != L'*') pattern.push_back(L'*');
        pattern.append(item, length);
        if (length == 0 || item[length - 1] != L'*') pattern.push_back(L'*');
        // The limit applies to the finished pattern, so the added stars use up part of it.
        if (pattern.size() > kMaxFilterChars) return false;
        filters.push_back(pattern);
        // The last item has no comma behind it; without this exit the next step would compute an
        // address from a null pointer.
        if (comma == nullptr) break;
        item = comma + 1;
    }
    return true;
}

// Writes the quoted image followed by the arguments, quoting those that need it. The text is
// assembled in a string first, so on failure the buffer holds an empty string and not a truncated
// command, which could start the program with the wrong arguments.
bool BuildLaunchCommandLine(wchar_t* buffer, size_t chars, const wchar_t* image, int argCount,
                            wchar_t* const* args) {
    if (buffer == nullptr || chars == 0) return false;
    buffer[0] = L'\0';
    // The image is quoted unconditionally, so a path with spaces stays one argument.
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
    // Equality is refused because the terminator needs a place too.
    if (line.size() >= chars) return false;
    wcscpy(buffer, line.c_str());
    return true;
}

// Accepts \object(instance)\counter and \object\counter. The caller's buffers are written after a
// complete match only, and each must hold kPerfPartChars characters.
bool SplitCounterPath(const wchar_t* path, wchar_t* object, wchar_t* instance, wchar_t* counter) {
    if (path == nullptr) return false;
    const int length = static_cast<int>(wcslen(path));
    wchar_t o[kPerfPartChars] = {};
    wchar_t i[kPerfPartChars] = {};
    wchar_t c[kPerfPartChars] = {};
    // %l[ is the wide set in every runtime. %n tells how far the pattern got: a part cut at 259 characters, or a
    // line feed in the counter, leaves text behind and is refused.
    int consumed = -1;
    // For \Processor(_Total)\% Processor Time all three parts are filled and consumed is 35, the
    // full length. %n does not count towards the returned 3, and consumed stays -1 if the scan
    // stops earlier.
    if (swscanf(path, L"\\%259l[^(](%259l[^)])\\%259l[^\n]%n", o, i, c, &consumed) == 3 && consumed == length) {
        wcscpy(object, o);
        wcscpy(instance, i);
        wcscpy(counter, c);
        return true;
    }
    // The failed first scan may have left text behind: for \Memory\Available Bytes it finds no
    // parenthesis and has put the whole rest into o.
    o[0] = c[0] = L'\0';
    consumed = -1;
    if (swscanf(path, L"\\%259l[^\\]\\%259l[^\n]%n", o, c, &consumed) == 2 && consumed == length) {
        wcscpy(object, o);
        // An empty instance marks a counter without instances.
        instance[0] = L'\0';
        wcscpy(counter, c);
        return true;
    }
    return false;
}

// At most 9 characters are looked at, and 999999999 still fits a 32-bit long, so the scan cannot
// overflow. Results outside 1 to 999 give the default instead of being clamped.
int CloneConcurrencyMaximum(const wchar_t* environmentValue) {
    if (environmentValue == nullptr || wcslen(environmentValue) > 9) return kDefaultCloneMaximum;
    long value = 0;
    if (swscanf(environmentValue, L"%ld", &value) == 1 && value >= 1 && value <= 999) {
        return static_cast<int>(value);
    }
    return kDefaultCloneMaximum;
}

// The count after -r is optional, so false is no error: it means that the next argument is
// something else. With a maximum of 5, "-r 3 1234" takes 3 as the count, while in "-r 1234" the
// number is left over and becomes the target's process id.
bool TakeCloneCount(const wchar_t* next, int maximum, int& count) {
    DWORD value = 0;
    if (next == nullptr || !ParseNumber(next, false, value) || value == 0) return false;
    if (value > static_cast<DWORD>(maximum)) return false;
    count = static_cast<int>(value);
    return true;
}

namespace {

// What an option did: the parse goes on after the values it took, or the
// option took the rest of the line, or usage or a refusal was printed (or
// -cancel was done) and the parse returns -1.
enum class Step { Next, LineEnds, Refused };

// The step of a handler that printed usage or a refusal (whose -1 it drops).
Step Refusal(int) {
    return Step::Refused;
}

// One option met on the line, as its handler sees it.
struct OptionCall {
    MonitorConfiguration& Config;
    ParseState& State;
    const wchar_t* Option;   // as given: "-c", "/CL", ...
    wchar_t* const* Values;  // the arguments after it
    int Following;           // how many there are
    int Taken;               // how many of them it takes: its arity, one more for a given optional value

    const wchar_t* Value(int n) const { return n < Following ? Values[n] : nullptr; }
    bool Is(const wchar_t* name) const { return IsOption(Option, name); }
};

// A switch that sets one flag of the record.
template <bool MonitorConfiguration::*Flag, bool Value = true>
Step Set(OptionCall& call) {
    call.Config.*Flag = Value;
    return Step::Next;
}

Step Nothing(OptionCall&) {
    return Step::Next;
}

Step Help(OptionCall& call) {
    const wchar_t* next = call.Value(0);
    return Refusal(PrintUsage(call.Config, next != nullptr && IsOption(next, L"e")));
}

Step AvoidTimeout(OptionCall& call) {
    int seconds = 0;
    if (!ParseInt(call.Values[0], seconds) || seconds > INT_MAX / 1000) return Refusal(Usage(call.Config));
    call.Config.AvoidTimeout = seconds * 1000;
    return Step::Next;
}

// -c / -cl
Step CpuThreshold(OptionCall& call) {
    DWORD value = 0;
    if (call.Config.CpuThreshold != kUnset32 || !ParseThreshold(call.Values[0], value)) {
        return Refusal(Usage(call.Config));
    }
    call.Config.CpuThreshold = value;
    call.Config.CpuBelow = call.Is(L"cl");
    return Step::Next;
}

Step CompressionWorkers(OptionCall& call) {
    const wchar_t* next = call.Values[0];
    int workers = 0;
    if (!ParseInt(next, workers)) {
        // A number too large for the count is named; anything else is a
        // malformed command line.
        if (next[0] == L'\0' || !AllDecimalDigits(next)) return Refusal(Usage(call.Config));
        return Refusal(Refuse(call.Config,
                              L"Compression workers (-cp): %s is refused, as it is above the maximum of %d.\n", next,
                              INT_MAX));
    }
    call.Config.CompressionWorkers = workers;
    return Step::Next;
}

Step Cancel(OptionCall& call) {
    DWORD processId = 0;
    if (!ParseNumber(call.Values[0], false, processId)) return Refusal(Usage(call.Config));
    return Refusal(SignalCancelEvent(call.Config, processId));
}

Step DumpComment(OptionCall& call) {
    if (!call.Config.DumpComment.empty()) return Refusal(Usage(call.Config));
    call.Config.DumpComment = call.Values[0];
    return Step::Next;
}

// -e [1|2]: 1 adds first-chance exceptions; without it (or with 2) only
// unhandled ones, natively.
Step Exceptions(OptionCall& call) {
    const wchar_t* next = call.Value(0);
    call.Config.ExceptionMode = 2;
    if (next != nullptr && wcscmp(next, L"1") == 0) {
        call.Config.ExceptionMode = 1;
        ++call.Taken;
    } else {
        if (next != nullptr && wcscmp(next, L"2") == 0) ++call.Taken;
        call.Config.NativeOnly = true;
    }
    return Step::Next;
}

// -f / -fx
Step Filter(OptionCall& call) {
    const wchar_t* next = call.Values[0];
    const bool include = call.Is(L"f");
    call.State.FilterGiven = true;
    MonitorConfiguration& config = call.Config;
    if (next[0] == L'\0') {
        // An empty filter of one kind lets nothing through the other.
        (include ? config.ExcludeFilters : config.IncludeFilters).push_back(L"*");
    } else if (!AppendFilterItems(next, include ? config.IncludeFilters : config.ExcludeFilters)) {
        return Refusal(Refuse(config, L"A filter (-f/-fx) is too long: each item may have at most 1023 characters, "
                                      L"including the wildcards added around it.\n"));
    }
    return Step::Next;
}

// -i [Dump_Folder]: the folder is taken unless an option that may follow -i
// comes next; any other option there is refused.
Step Install(OptionCall& call) {
    MonitorConfiguration& config = call.Config;
    config.InstallAeDebug = true;
    const wchar_t* next = call.Value(0);
    DumpPathResult result;
    const wchar_t* path;
    wchar_t current[kDumpFolderChars] = {};
    if (next == nullptr || MayFollowInstall(next)) {
        DWORD length = GetCurrentDirectoryW(kDumpFolderChars, current);
        if (length == 0 || length >= kDumpFolderChars) current[0] = L'\0';
        path = current;
        result = AssignDumpPath(config, current, false);
    } else if (next[0] == L'-' || next[0] == L'/') {
        return Refusal(Refuse(config, InstallOptionsMessage().c_str()));
    } else {
        path = next;
        result = AssignDumpPath(config, next, false);
        ++call.Taken;
    }
    if (result != DumpPathResult::Ok) return Refusal(ReportDumpPathFailure(config, result, path));
    return Step::Next;
}

// -j <Dump_Folder> <PID> <EventHandle> <JitInfoAddress>: the post-mortem
// road, as the registration starts it.
Step JustInTime(OptionCall& call) {
    MonitorConfiguration& config = call.Config;
    long processId = 0;
    long event = 0;
    ULONG64 address = 0;
    if (!ScanLong(call.Values[1], processId) || !ScanLong(call.Values[2], event) ||
        !ParseNumber64(call.Values[3], true, address)) {
        return Refusal(Usage(config));
    }
    DumpPathResult result = AssignDumpPath(config, call.Values[0], false);
    if (result != DumpPathResult::Ok) return Refusal(ReportDumpPathFailure(config, result, call.Values[0]));
    g_TargetPid = static_cast<DWORD>(processId);
    config.JitEvent = static_cast<ULONG64>(static_cast<LONG_PTR>(event));
    config.JitInfoAddress = address;
    return Step::Next;
}

// -jx <ProcessHandle> <JitInfoAddress>
Step JustInTimeAlternative(OptionCall& call) {
    long handle = 0;
    ULONG64 address = 0;
    if (!ScanLong(call.Values[0], handle) || !ParseNumber64(call.Values[1], true, address)) {
        return Refusal(Usage(call.Config));
    }
    call.Config.JitAltProcess = static_cast<ULONG64>(static_cast<LONG_PTR>(handle));
    call.Config.JitAltInfoAddress = address;
    return Step::Next;
}

Step Keep(OptionCall& call) {
    int count = 0;
    if (!ParseInt(call.Values[0], count) || count == 0) return Refusal(Usage(call.Config));
    call.Config.KeepDumps = count;
    return Step::Next;
}

Step Log(OptionCall& call) {
    call.Config.LogToFile = true;
    g_Logger.EnableFileLogging();
    return Step::Next;
}

// -m / -ml
Step CommitThreshold(OptionCall& call) {
    DWORD value = 0;
    if (call.Config.CommitThreshold != kUnset32 || !ParseThreshold(call.Values[0], value)) {
        return Refusal(Usage(call.Config));
    }
    call.Config.CommitThreshold = value;
    call.Config.CommitBelow = call.Is(L"ml");
    return Step::Next;
}

Step CustomDump(OptionCall& call) {
    DWORD mask = 0;
    if (!ParseNumber(call.Values[0], true, mask)) return Refusal(Usage(call.Config));
    call.Config.DumpCustom = true;
    call.Config.CustomDumpMask = mask;
    return Step::Next;
}

Step CallbackDump(OptionCall& call) {
    call.Config.DumpCallback = true;
    call.Config.CallbackLibrary = call.Values[0];
    return Step::Next;
}

Step DumpLimit(OptionCall& call) {
    int count = 0;
    if (!ParseInt(call.Values[0], count) || count == 0) return Refusal(Usage(call.Config));
    call.Config.DumpLimit = count;
    return Step::Next;
}

// -p / -pl <Counter> <Threshold>
Step PerfThreshold(OptionCall& call) {
    MonitorConfiguration& config = call.Config;
    if (config.PerfThreshold != kUnset64) return Refusal(Usage(config));
    ULONG64 threshold = 0;
    // Above the signed 64-bit range the value would turn negative.
    if (!ParseNumber64(call.Values[1], false, threshold) || threshold > static_cast<ULONG64>(LLONG_MAX)) {
        return Refusal(Usage(config));
    }
    config.PerfThreshold = static_cast<LONGLONG>(threshold);
    if (OpenPerformanceCounter(config, call.Values[0]) != 0) return Step::Refused;
    if (call.Is(L"pl")) config.PerfBelow = true;
    return Step::Next;
}

// -r [Count]
Step Cloning(OptionCall& call) {
    const wchar_t* next = call.Value(0);
    int count = 0;
    if (next != nullptr && TakeCloneCount(next, CloneMaximumFromEnvironment(), count)) {
        call.Config.ConcurrencyLimit = count;
        ++call.Taken;
    }
    if (EnableCloning(call.Config) != 0) return Step::Refused;
    return Step::Next;
}

Step ThresholdSeconds(OptionCall& call) {
    int seconds = 0;
    if (!ParseInt(call.Values[0], seconds) || seconds == 0) return Refusal(Usage(call.Config));
    call.Config.ThresholdSeconds = seconds;
    return Step::Next;
}

Step GracePeriod(OptionCall& call) {
    DWORD milliseconds = 0;
    if (!ParseNumber(call.Values[0], false, milliseconds)) return Refusal(Usage(call.Config));
    call.Config.TerminationGracePeriod = milliseconds;
    return Step::Next;
}

// -u: the uninstall road when it stands alone (or beside -nobanner only);
// otherwise the single-core scale of -c.
Step UninstallOrSingleCore(OptionCall& call) {
    const int argc = call.State.ArgumentCount;
    if (argc == 2 || (argc == 3 && call.State.BannerSuppressed)) {
        call.Config.UninstallAeDebug = true;
        return Step::LineEnds;
    }
    call.Config.CpuSingleCore = true;
    return Step::Next;
}

Step Upload(OptionCall& call) {
    if (ParseUpload(call.Config, call.Values[0]) != 0) return Step::Refused;
    return Step::Next;
}

// -x <Dump_Folder> <Image> [Argument, ...]: the rest of the line is the
// program to launch.
Step Launch(OptionCall& call) {
    MonitorConfiguration& config = call.Config;
    DumpPathResult result = AssignDumpPath(config, call.Values[0], false);
    if (result != DumpPathResult::Ok) return Refusal(ReportDumpPathFailure(config, result, call.Values[0]));
    config.LaunchTarget = call.Values[1];
    if (!BuildLaunchCommandLine(config.LaunchCommandLine, kLaunchCommandLineChars, call.Values[1],
                                call.Following - 2, call.Values + 2)) {
        return Refusal(Refuse(config,
                              L"The command line of the program to launch (-x) is longer than 2047 characters.\n"));
    }
    return Step::LineEnds;
}

// -y <Dump_Folder> <Package> -p <PID> -tid <TID>: exactly these, as the
// platform starts the debugger of a package.
Step PackageDebug(OptionCall& call) {
    MonitorConfiguration& config = call.Config;
    if (call.Following != 6) return Refusal(Usage(config));
    config.PackageDebugMode = true;
    DumpPathResult result = AssignDumpPath(config, call.Values[0], false);
    if (result != DumpPathResult::Ok) return Refusal(ReportDumpPathFailure(config, result, call.Values[0]));
    config.LaunchTarget = call.Values[1];
    DWORD processId = 0;
    if (_wcsicmp(call.Values[2], L"-p") != 0 || _wcsicmp(call.Values[4], L"-tid") != 0 ||
        !ParseNumber(call.Values[3], false, processId)) {
        return Refusal(Usage(config));
    }
    g_TargetPid = processId;
    call.State.TargetGiven = true;
    return Step::LineEnds;
}

Step GcSuspendThreshold(OptionCall& call) {
    int milliseconds = 0;
    if (!ParseInt(call.Values[0], milliseconds)) return Refusal(Usage(call.Config));
    call.Config.GcSuspendThreshold = milliseconds;
    return Step::Next;
}

// What a row adds once its option is taken.
enum OptionMark : unsigned {
    kFollowsInstall = 1,  // may follow -i directly without being taken as its folder
    kTrigger = 2,         // a trigger of the run (TriggersConfigured)
    kDebugsTarget = 4,    // the run debugs the target (DebugTarget)
    kMonitoring = 8,      // an option of a monitoring run: refused by -i and by the post-mortem road (-j)
};

struct OptionRow {
    const wchar_t* Name;  // without the "-" or "/"; any letter case matches
    int Arity;            // arguments that must follow it; fewer is a usage error
    Step (*Apply)(OptionCall&);
    unsigned Marks;
    const wchar_t* InstallName;  // how the -i refusal names it; null for those it does not list
};

constexpr unsigned kDebugTrigger = kTrigger | kDebugsTarget | kMonitoring;

using Record = MonitorConfiguration;

// Every option. The rows that may follow -i come first, in the order in
// which the -i refusal lists them.
constexpr OptionRow kOptions[] = {
    {L"mt", 0, Set<&Record::DumpTriage>, kFollowsInstall, L"Triage"},
    {L"mm", 0, Set<&Record::DumpMini>, kFollowsInstall, L"Mini"},
    {L"ma", 0, Set<&Record::DumpFull>, kFollowsInstall, L"Full"},
    {L"mac", 0, Set<&Record::DumpFullCompressed>, kFollowsInstall, nullptr},
    {L"mp", 0, Set<&Record::DumpMiniPlus>, kFollowsInstall, L"MiniPlus"},
    {L"mc", 1, CustomDump, kFollowsInstall, L"Custom"},
    {L"md", 1, CallbackDump, kFollowsInstall, L"Callback"},
    {L"mk", 0, Set<&Record::KernelDump>, kFollowsInstall, L"Kernel"},
    {L"r", 0, Cloning, kFollowsInstall, L"Cloning via PSS"},
    {L"k", 0, Set<&Record::KillAfterDump>, kFollowsInstall, L"Kill after Dump"},
    {L"cp", 1, CompressionWorkers, kFollowsInstall, nullptr},
    {L"at", 1, AvoidTimeout, kFollowsInstall, L"Avoid Timeout"},
    {L"pt", 0, Set<&Record::ProcessTree>, kFollowsInstall, L"Process Tree"},
    {L"wer", 0, Set<&Record::QueueToWer>, kFollowsInstall, L"WER"},
    {L"upload", 1, Upload, kFollowsInstall, L"Upload"},
    {L"keep", 1, Keep, kFollowsInstall, L"Keep"},
    {L"nobanner", 0, Nothing, kFollowsInstall, nullptr},  // the banner print looks for it itself

    {L"?", 0, Help, 0, nullptr},
    {L"a", 0, Set<&Record::AvoidOutage>, 0, nullptr},
    {L"b", 0, Set<&Record::IgnoreBreakpoints, false>, 0, nullptr},
    {L"c", 1, CpuThreshold, kTrigger | kMonitoring, nullptr},
    {L"cl", 1, CpuThreshold, kTrigger | kMonitoring, nullptr},
    {L"cancel", 1, Cancel, 0, nullptr},
    {L"dc", 1, DumpComment, 0, nullptr},
    {L"e", 0, Exceptions, kDebugTrigger, nullptr},
    {L"f", 1, Filter, 0, nullptr},
    {L"fx", 1, Filter, 0, nullptr},
    {L"g", 0, Set<&Record::NativeOnly>, 0, nullptr},
    {L"h", 0, Set<&Record::HungWindow>, kTrigger | kMonitoring, nullptr},
    {L"i", 0, Install, 0, nullptr},
    {L"j", 4, JustInTime, 0, nullptr},
    {L"jx", 2, JustInTimeAlternative, 0, nullptr},
    {L"l", 0, Set<&Record::DebugStrings>, kDebugTrigger, nullptr},
    {L"log", 0, Log, 0, nullptr},
    {L"m", 1, CommitThreshold, kTrigger | kMonitoring, nullptr},
    {L"ml", 1, CommitThreshold, kTrigger | kMonitoring, nullptr},
    {L"n", 1, DumpLimit, kTrigger | kMonitoring, nullptr},
    {L"o", 0, Set<&Record::Overwrite>, 0, nullptr},
    {L"p", 2, PerfThreshold, kTrigger | kMonitoring, nullptr},
    {L"pl", 2, PerfThreshold, kTrigger | kMonitoring, nullptr},
    {L"s", 1, ThresholdSeconds, kTrigger, nullptr},
    {L"t", 0, Set<&Record::TerminationTrigger>, kDebugTrigger, nullptr},
    {L"tgp", 1, GracePeriod, 0, nullptr},
    {L"u", 0, UninstallOrSingleCore, 0, nullptr},
    {L"w", 0, Set<&Record::WaitForProcess>, kMonitoring, nullptr},
    {L"x", 2, Launch, 0, nullptr},
    {L"y", 6, PackageDebug, 0, nullptr},
    {L"net_gc_suspend", 1, GcSuspendThreshold, kTrigger, nullptr},
    {L"64", 0, Set<&Record::Wow64As32Bit, false>, 0, nullptr},
    {L"ld", 0, Set<&Record::ModuleLoadTrigger>, kMonitoring, nullptr},
    {L"ud", 0, Set<&Record::ModuleUnloadTrigger>, kMonitoring, nullptr},
    {L"ct", 0, Set<&Record::ThreadCreateTrigger>, kMonitoring, nullptr},
    {L"et", 0, Set<&Record::ThreadExitTrigger>, kMonitoring, nullptr},
};

const OptionRow* FindOption(const wchar_t* argument) {
    for (const OptionRow& row : kOptions) {
        if (IsOption(argument, row.Name)) return &row;
    }
    return nullptr;
}

void MarkOption(MonitorConfiguration& config, ParseState& state, unsigned marks) {
    if (marks & kTrigger) config.TriggersConfigured = true;
    if (marks & kDebugsTarget) config.DebugTarget = true;
    if (marks & kMonitoring) state.MonitoringGiven = true;
}

// An argument that is no option: the target (a process id or an image
// name) first, then the dump folder or file; a third is a usage error.
int TakeTargetOrPath(MonitorConfiguration& config, ParseState& state, const wchar_t* arg) {
    if (!state.TargetGiven) {
        state.TargetGiven = true;
        if (AllDecimalDigits(arg)) {
            DWORD processId = 0;
            if (arg[0] == L'\0' || !ParseNumber(arg, false, processId)) return Usage(config);
            g_TargetPid = processId;
        } else {
            g_TargetName = arg;
            state.TargetIsId = false;
        }
        return 0;
    }
    if (config.DumpFolder != nullptr) return Usage(config);
    DumpPathResult result = AssignDumpPath(config, arg, true);
    if (result != DumpPathResult::Ok) return ReportDumpPathFailure(config, result, arg);
    return 0;
}

bool MayFollowInstall(const wchar_t* argument) {
    const OptionRow* row = FindOption(argument);
    return row != nullptr && (row->Marks & kFollowsInstall) != 0;
}

std::wstring InstallOptionsMessage() {
    std::vector<const OptionRow*> listed;
    for (const OptionRow& row : kOptions) {
        if (row.InstallName != nullptr) listed.push_back(&row);
    }
    std::wstring message = L"When enabling AeDebug Just-in-Time support (-i), only the ";
    for (size_t n = 0; n < listed.size(); ++n) {
        if (n > 0) message += n + 1 == listed.size() ? L" and " : L", ";
        message += listed[n]->InstallName;
        message += L" (-";
        message += listed[n]->Name;
        message += L")";
    }
    message += L" arguments can be used.\n";
    return message;
}

}  // namespace

int ParseCommandLine(MonitorConfiguration& config, int argc, wchar_t** argv) {
    ParseState state;
    state.ArgumentCount = argc;
    state.BannerSuppressed = HasNoBannerArgument(argc, argv);
    if (argc < 2) return Usage(config);

    for (int i = 1; i < argc; ++i) {
        const wchar_t* arg = argv[i];
        const OptionRow* row = FindOption(arg);
        if (row == nullptr) {
            if (TakeTargetOrPath(config, state, arg) != 0) return -1;
            continue;
        }
        OptionCall call{config, state, arg, argv + i + 1, argc - i - 1, row->Arity};
        if (call.Following < row->Arity) return Usage(config);
        const Step step = row->Apply(call);
        if (step == Step::Refused) return -1;
        MarkOption(config, state, row->Marks);
        if (step == Step::LineEnds) break;
        i += call.Taken;
    }

    if (g_TargetPid == 0 && g_TargetName == nullptr && config.LaunchTarget == nullptr && !config.InstallAeDebug &&
        !config.UninstallAeDebug) {
        return Usage(config);
    }
    return Validate(config, state);
}
