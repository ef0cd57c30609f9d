// Command-line parsing and validation into the configuration record, and the
// small pure pieces it is built from (number readers, dump path, filter
// items, launch command line, counter path split, clone count).
#pragma once

#include <windows.h>

#include <list>
#include <string>

struct MonitorConfiguration;

// 0 when the program may go on; -1 when usage or a refusal was printed, or
// -cancel was done. argv must outlive the run (fields point into it).
int ParseCommandLine(MonitorConfiguration& config, int argc, wchar_t** argv);

// Sets DumpFolder and DumpName from a path, with the reason of a failure,
// so that the caller can tell a missing folder from a path that does not
// fit the fixed buffers.
enum class DumpPathResult {
    Ok,
    Failed,         // no folder, or a file name where only a folder may be
    FolderTooLong,  // folder of more than 259 characters
    NameTooLong,    // file part of more than 259 characters
};
DumpPathResult AssignDumpPath(MonitorConfiguration& config, const wchar_t* path, bool fileNameAllowed);

// Strict number readers: decimal digits only, or hexadecimal digits without
// prefix; an empty text is 0. The output is written only on success.
bool ParseNumber(const wchar_t* text, bool hexadecimal, DWORD& value);
bool ParseNumber64(const wchar_t* text, bool hexadecimal, ULONG64& value);

// Longest filter pattern, stars included (the item buffer holds 1024).
constexpr size_t kMaxFilterChars = 1023;

// Splits a -f/-fx argument at commas and appends each item, wrapped in
// stars, to `filters`. Returns false when an item with its stars would
// exceed kMaxFilterChars; the items before it stay appended.
bool AppendFilterItems(const wchar_t* argument, std::list<std::wstring>& filters);

// Builds the -x launch command line: "\"image\" " and then each argument,
// quoted (QuoteArgument) when it needs it. False when it would not fit into
// `chars` (the buffer then holds an empty string).
bool BuildLaunchCommandLine(wchar_t* buffer, size_t chars, const wchar_t* image, int argCount,
                            wchar_t* const* args);

// Splits a counter path into object, instance (empty when there is none)
// and counter, each of at most 259 characters (buffers of 260). False when
// the path has neither the "\Object(Instance)\Counter" nor the
// "\Object\Counter" form, or a part does not fit.
bool SplitCounterPath(const wchar_t* path, wchar_t* object, wchar_t* instance, wchar_t* counter);

// Highest clone concurrency for -r: 5, or the value of
// CORVANE_CONCURRENT_MAX_LIMIT (`environmentValue`, null when unset) when it
// has at most 9 characters and starts with a number from 1 to 999.
int CloneConcurrencyMaximum(const wchar_t* environmentValue);

// Whether the argument after -r is its count: a decimal number from 1 to
// `maximum`. On true, `count` holds it.
bool TakeCloneCount(const wchar_t* next, int maximum, int& count);

// Which cloning interfaces the system exports, and whether it is a version
// that should have one (Windows 7 or later). The default probe looks for
// "PssCaptureSnapshot" in kernel32.dll and "RtlCreateProcessReflection" in
// ntdll.dll; tests may point g_CloneSupportProbe at a fake.
struct CloneSupport {
    bool Pss = false;
    bool Reflection = false;
    bool SystemNewEnough = false;
};
using CloneSupportProbe = CloneSupport (*)();
CloneSupport ProbeCloneSupport();
extern CloneSupportProbe g_CloneSupportProbe;
