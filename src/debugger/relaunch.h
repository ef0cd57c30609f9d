// The hand-over of a 32-bit instance under WOW64 to the 64-bit image it
// carries as the resource "RCCORVANE64" of type "BINRES": the image is
// written beside the running one as <name>64.exe (else into %TEMP%), started
// with this process's unchanged command line, waited for and deleted.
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

// Writes the resource `name` of type "BINRES" of the running image into
// `path`, replacing an existing file. False when the resource is missing or
// the file cannot be written whole (a partly written file is removed).
bool ExtractImageResource(const wchar_t* name, const wchar_t* path);

// Writes the 64-bit image out, runs it with this process's command line
// and waits for it; ActiveInstance is cleared while it runs, and the image
// file is deleted afterwards. Returns its exit code, or -1 when there was
// no image to start (nothing printed) or it could not be started ("Error
// launching 64-bit version:" and the error text).
int Relaunch64(MonitorConfiguration& config);

// The launch road's hand-over: a 32-bit instance under WOW64 whose launch
// failed with ERROR_NOT_SUPPORTED (the image is 64-bit) lets the 64-bit
// image launch it. Sets the just-in-time event first when one was given,
// runs the relaunch and requests a quit with reason -998. False, and
// nothing done, for any other error or outside WOW64. The two platform
// steps are parameters so that tests can stand in for them.
bool HandOverLaunch(MonitorConfiguration& config, DWORD createError, bool (*isWow64Self)() = IsWow64Self,
                    int (*relaunch)(MonitorConfiguration&) = Relaunch64);
