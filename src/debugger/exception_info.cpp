// Exception information of a dump request, and the include/exclude filters.
#include "debugger/exception_info.h"

void SetExceptionInfo(CCorvaneWriteDump*, DWORD, bool, const wchar_t*, DWORD, const CONTEXT*,
                      const EXCEPTION_RECORD*) {}

bool MatchesFilters(const MonitorConfiguration&, const wchar_t*) { return false; }

bool WildcardMatch(const wchar_t*, const wchar_t*) { return false; }
