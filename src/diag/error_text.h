// Turns a Win32 error code or HRESULT into a readable line, prints it
// between a prefix and a suffix through the output channel, and returns it.
#pragma once

#include <windows.h>

#include <string>

std::wstring& FormatErrorText(std::wstring& result, DWORD code, const wchar_t* prefix,
                              const wchar_t* suffix, bool quiet = false);

// Convenience: prints the text of `code` and discards the result.
void PrintErrorText(DWORD code, const wchar_t* prefix = L"", const wchar_t* suffix = nullptr);

// HRESULT of a Win32 error code: 0x80070000 | low 16 bits; codes of 0 or
// below stay as they are.
HRESULT HresultFromWin32(DWORD error);
// HRESULT of the calling thread's last error.
HRESULT LastErrorHresult();
