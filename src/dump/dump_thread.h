// The dump thread of a request: engine-ready and slot waits, timeliness, the
// dump limit, writing every kind, closing, completion and the kill.
#pragma once

#include <windows.h>

class CCorvaneWriteDump;

DWORD WINAPI DumpThreadProc(LPVOID request);
void KillTarget(CCorvaneWriteDump* request);
