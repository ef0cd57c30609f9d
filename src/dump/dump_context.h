// The state of one dump file being written: what the writer knows of the
// file for the whole write (its request and kind), and what the library's
// callbacks count during one call of the library (one attempt), which
// starts afresh with every attempt.
#pragma once

#include <windows.h>

#include "dump/dump_size.h"

class CCorvaneWriteDump;

// What the callbacks of one library call count.
struct DumpAttempt {
    // The memory limit of a minidump memory list was passed (1), by the
    // count here or by the routine's report.
    LONG SizeLimitHit = 0;
    ULONG64 BytesCounted = 0;
    ULONG64 LastRegionBase = 0;
    // The estimate line was printed: BytesCounted is the estimate from then on.
    volatile bool EstimatePrinted = false;
    // Memory callbacks the library made.
    ULONG MemoryCallbacks = 0;
};

// One file of a request's kind, from its first attempt to its last; the
// parameter of the writer's dump callback.
struct DumpContext {
    CCorvaneWriteDump* Request = nullptr;
    DumpSize Kind = DumpSizeUnspecified;
    // A kind whose memory is chosen by a selection (MiniPlus, Custom,
    // Callback): the FullMinus restart is open to it.
    bool SelectionKind = false;
    DumpAttempt Attempt;
};
