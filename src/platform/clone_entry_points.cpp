// Resolution of the process snapshot and reflection entry points.
#include "platform/clone_entry_points.h"

#include "platform/get_function.h"

// Looks up the cloning exports by name, behind a replaceable function pointer that starts at the
// platform lookup. A module or export that is not found leaves its entry null, so callers must
// test an entry before calling it.
CloneEntrySource g_CloneEntrySource = ResolveCloneEntryPoints;

CloneEntryPoints ResolveCloneEntryPoints() {
    CloneEntryPoints entries;
    if (HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll")) {
        entries.PssCaptureSnapshot = GetFunction<PssCaptureSnapshotFn>(kernel32, "PssCaptureSnapshot");
        entries.PssFreeSnapshot = GetFunction<PssFreeSnapshotFn>(kernel32, "PssFreeSnapshot");
    }
    entries.RtlCreateProcessReflection =
        GetFunction<RtlCreateProcessReflectionFn>(L"ntdll.dll", "RtlCreateProcessReflection");
    return entries;
}
