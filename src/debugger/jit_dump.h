// The just-in-time (AeDebug) dump of a crashing process.
#pragma once

#include <windows.h>

class CCorvaneWriteDump;

// Writes the post-mortem dump of `processId` and returns when done.
HRESULT TakeJitDump(CCorvaneWriteDump* request, DWORD processId, HANDLE jitEvent, HANDLE process,
                    ULONG64 infoAddress);
