// The dump thread of a request: engine-ready and slot waits, timeliness, the
// dump limit, writing every kind, closing, completion and the kill.
#pragma once

#include <windows.h>

#include "dump/dump_size.h"

class CCorvaneWriteDump;

DWORD WINAPI DumpThreadProc(LPVOID request);
// -k: ends the target (only ever after a whole dump).
void KillTarget(CCorvaneWriteDump* request);
// -k after a dump that was not written whole: says that the target was not
// killed and is left to the system. Nothing without -k.
void ReportTargetNotKilled(CCorvaneWriteDump* request);

// The writer the dump thread calls for each requested kind: WriteDumpKind
// unless a test points it at a stand-in.
struct DumpThreadSteps {
    DWORD (*WriteKind)(CCorvaneWriteDump* request, DumpSize kind);
};
extern DumpThreadSteps g_DumpThreadSteps;
