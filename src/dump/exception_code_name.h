// The names of exception codes.
#pragma once

#include <windows.h>

// Name of an exception code, beginning with a full stop; empty when the code
// has no name.
const wchar_t* ExceptionCodeName(DWORD code);
