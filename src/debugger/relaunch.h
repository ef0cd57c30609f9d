// The hand-over of a 32-bit instance under WOW64 to the 64-bit image it
// carries as the resource "RCCORVANE64" of type "BINRES": the image is
// written beside the running one under a name of this instance's own
// (<name>64-<process id>.exe; else into %TEMP%), started with this
// process's unchanged command line in a job that ends it with this
// instance, waited for and deleted. The run ends with its exit code.
#pragma once

#include <windows.h>

#include <string>

#include "platform/wow64.h"

struct MonitorConfiguration;

// Name of the embedded 64-bit image; its resource type is "BINRES".
extern const wchar_t* const kImage64ResourceName;  // "RCCORVANE64"

// Longest relaunch image path, in characters.
constexpr size_t kRelaunchPathMaxChars = 259;

// The running image's path with its extension replaced by "64.exe"
// (corvane.exe gives corvane64.exe in the same folder); a name without an
// extension gets "64.exe" appended. Empty when the result would be longer
// than kRelaunchPathMaxChars.
std::wstring RelaunchImagePath(const std::wstring& imagePath);

// The same file name in `folder`: `folder` followed by the part of
// `imagePath` from its last backslash on. Empty when too long.
std::wstring FolderImagePath(const std::wstring& folder, const std::wstring& imagePath);

// The image name of one instance: `relaunchPath` with "-<instanceId>"
// before its extension, and "-<attempt>" after that for attempts after the
// first (corvane64.exe, 1234, 2 gives corvane64-1234-2.exe). Empty when
// longer than kRelaunchPathMaxChars.
std::wstring InstanceImagePath(const std::wstring& relaunchPath, DWORD instanceId, unsigned attempt);

// Writes the resource `name` of type "BINRES" of the running image into a
// new file `path`. An existing file is left alone (ERROR_FILE_EXISTS: the
// name belongs to someone else). False, with the error in `error`, when the
// resource is missing (ERROR_RESOURCE_NAME_NOT_FOUND) or the file cannot be
// created or written whole (a partly written file is removed).
bool ExtractImageResource(const wchar_t* name, const wchar_t* path, DWORD& error);

// Writes the 64-bit image out under a name of this instance's own, runs it
// with this process's command line and waits for it; ActiveInstance is
// cleared while it runs, and the image this instance wrote is deleted
// afterwards (also when this instance is ended from outside, as its handle
// closes). Without the resource an image found under the shared name beside
// this image or in %TEMP% is started and left where it is. Returns the
// 64-bit instance's exit code, or -1 when the hand-over failed: no image to
// start, none could be written (each place says why) or it could not be
// started ("Error launching 64-bit version:" and the error text).
int Relaunch64(MonitorConfiguration& config);

// True once a 64-bit instance started by Relaunch64 has ended; `exitCode`
// is then its exit code, which this instance ends with.
bool Image64ExitCode(int& exitCode);

// The launch road's hand-over: a 32-bit instance under WOW64 whose launch
// failed with ERROR_NOT_SUPPORTED (the image is 64-bit) lets the 64-bit
// image launch it. Sets the just-in-time event first when one was given,
// runs the relaunch and requests a quit with reason -998. False, and
// nothing done, for any other error or outside WOW64. The two platform
// steps are parameters so that tests can stand in for them.
bool HandOverLaunch(MonitorConfiguration& config, DWORD createError, bool (*isWow64Self)() = IsWow64Self,
                    int (*relaunch)(MonitorConfiguration&) = Relaunch64);
