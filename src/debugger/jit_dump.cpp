#include "debugger/jit_dump.h"

#include "dump/dump_request.h"

// Placeholder until the post-mortem road is built: a manual dump of the
// process, so that a -j run still writes its dump.
HRESULT TakeJitDump(CCorvaneWriteDump* request, DWORD processId, HANDLE jitEvent, HANDLE process,
                    ULONG64 infoAddress) {
    (void)processId;
    (void)jitEvent;
    (void)process;
    (void)infoAddress;
    HRESULT hr = TriggerManual(request);
    if (SUCCEEDED(hr)) WaitForDumpComplete(request);
    return hr;
}
