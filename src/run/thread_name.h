// Names the calling thread (SetThreadDescription, resolved at run time).
#pragma once

#include <windows.h>

void SetThreadName(const wchar_t* name);

// Resolves GetThreadDescription and SetThreadDescription in Kernel32.dll on
// the first call and returns the stored result afterwards: 0 when both were
// found, else the HRESULT of the last error of the failed lookup.
HRESULT ResolveThreadNameEntryPoints();
