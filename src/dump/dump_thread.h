// The dump thread of a request: engine-ready and slot waits, timeliness, the
// dump limit, writing every kind, closing, completion and the kill.
#pragma once

#include <windows.h>

#include "dump/dump_size.h"

class CCorvaneWriteDump;

DWORD WINAPI DumpThreadProc(LPVOID request);
void KillTarget(CCorvaneWriteDump* request);

// The writer the dump thread calls for each requested kind: WriteDumpKind
// unless a test points it at a stand-in.
struct DumpThreadSteps {
    DWORD (*WriteKind)(CCorvaneWriteDump* request, DumpSize kind);
};
extern DumpThreadSteps g_DumpThreadSteps;
