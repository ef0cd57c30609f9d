// Exception information of a dump request, and the include/exclude filters.
#pragma once

#include <windows.h>

struct MonitorConfiguration;
struct OwnedExceptionInfo;
class CCorvaneWriteDump;

// A new exception information block for `threadId`: context and record
// zeroed, the pointers linked, ClientPointers FALSE. Owned by the caller
// (delete) until it is handed to a request.
OwnedExceptionInfo* NewExceptionInfo(DWORD threadId);

// Attaches exception information and the trigger message (520 characters)
// to a request; a second call frees the previous information first.
void SetExceptionInfo(CCorvaneWriteDump* request, DWORD threadId, bool firstChance, const wchar_t* name,
                      DWORD code, const CONTEXT* context, const EXCEPTION_RECORD* record);

// True when text matches at least one include pattern and no exclude pattern.
bool MatchesFilters(const MonitorConfiguration& config, const wchar_t* text);
// Case-insensitive match where "*" matches any run of characters.
bool WildcardMatch(const wchar_t* text, const wchar_t* pattern);
