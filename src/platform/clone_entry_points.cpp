// Resolution of the process snapshot and reflection entry points.
#include "platform/clone_entry_points.h"

// Looks up the cloning exports by name, behind a replaceable function pointer that starts at the
// platform lookup. A module or export that is not found leaves its entry null, so callers must
// test an entry before calling it.
CloneEntrySource g_CloneEntrySource = ResolveCloneEntryPoints;

CloneEntryPoints ResolveCloneEntryPoints() {
    CloneEntryPoints entries;
    if (HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll")) {
        entries.PssCaptureSnapshot =
            reinterpret_cast<PssCaptureSnapshotFn>(GetProcAddress(kernel32, "PssCaptureSnapshot"));
        entries.PssFreeSnapshot = reinterpret_cast<PssFreeSnapshotFn>(GetProcAddress(kernel32, "PssFreeSnapshot"));
    }
    // Independent of the kernel32 lookup: either group can be present without the other.
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        entries.RtlCreateProcessReflection =
            reinterpret_cast<RtlCreateProcessReflectionFn>(GetProcAddress(ntdll, "RtlCreateProcessReflection"));
    }
    return entries;
}
