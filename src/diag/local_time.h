// The local time now, for the prefixes of status lines and the names of
// run logs.
#pragma once

#include <windows.h>

// The local time now (the active time zone; UTC when it cannot be converted).
SYSTEMTIME LocalTimeNow();
