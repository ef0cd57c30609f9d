// The dump thread of a request: its start (the one place a dump thread is
// started), engine-ready and slot waits, timeliness, the dump limit, writing
// every kind, closing, completion and the kill.
#pragma once

#include <windows.h>

#include "dump/dump_size.h"

class CCorvaneWriteDump;

// Names the request's files and starts its dump thread, then waits until
// the thread has captured what it reads from the target (or the run is
// over). S_OK (or the naming's result) once started; kHrNoMoreDumps when
// the run takes no more dumps; the naming's or the thread's failure.
HRESULT StartDump(CCorvaneWriteDump* request);
// Waits for the started request's dump to complete: the first file's
// result, or kHrCancelled (quit), kHrTimeout, E_UNEXPECTED.
HRESULT WaitForDumpComplete(CCorvaneWriteDump* request);
// -k: ends the target (only ever after a whole dump).
void KillTarget(CCorvaneWriteDump* request);
// -k after a dump that was not written whole: says that the target was not
// killed and is left to the system. Nothing without -k.
void ReportTargetNotKilled(CCorvaneWriteDump* request);

// The writer the dump thread calls for each requested kind: WriteDumpKind
// unless a test points it at a stand-in.
struct DumpThreadSteps {
    HRESULT (*WriteKind)(CCorvaneWriteDump* request, DumpSize kind);
};
extern DumpThreadSteps g_DumpThreadSteps;
