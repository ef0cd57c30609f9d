// The address dumps are uploaded to (-upload): its parts as WinHTTP takes
// them, the form lines and logs show (scheme, host and path, never the
// query string, which carries the service's key), and the command line with
// that key taken out.
#pragma once

#include <windows.h>

#include <string>

struct UploadUrl {
    bool Secure = false;        // https
    std::wstring Host;          // without brackets for an IPv6 literal
    WORD Port = 0;              // 80 or 443 when the URL names none
    bool PortGiven = false;
    std::wstring Path;          // from the first '/', "/" when empty
    std::wstring Query;         // from '?' (included) up to any '#', or empty
};

// Parses an http or https URL. False with `reason` (a sentence for the
// refusal) for anything else: another scheme, no host, a bad port, a user
// part (user:password@) or blanks and control characters.
bool ParseUploadUrl(const wchar_t* text, UploadUrl& url, std::wstring& reason);

// "https://host[:port]/path": what lines and logs show of the address.
std::wstring ShownUploadUrl(const UploadUrl& url);

// The path with the query string, as the request line sends it.
std::wstring RequestTarget(const UploadUrl& url);

// `commandLine` with every occurrence of the query string of `url` (the
// text after '?') replaced by "<key removed>": the dump's comment stream
// records the command line and must not carry the service's key.
std::wstring WithoutUploadKey(const std::wstring& commandLine, const UploadUrl& url);

// A command (a registered Debugger value, ours or an earlier one) with the
// query string of every -upload argument in it replaced by "<key removed>",
// for showing it.
std::wstring WithoutUploadKeys(const std::wstring& command);
