// Process snapshot and process reflection: the entry points and records the
// toolchain's SDK lacks, and where the program gets the entry points from.
#pragma once

#include <windows.h>

// PssCaptureSnapshot / PssFreeSnapshot (kernel32.dll). The snapshot handle
// is an HPSS; it is kept as a plain HANDLE here.
using PssCaptureSnapshotFn = DWORD(WINAPI*)(HANDLE process, DWORD captureFlags, DWORD threadContextFlags,
                                            HANDLE* snapshot);
using PssFreeSnapshotFn = DWORD(WINAPI*)(HANDLE process, HANDLE snapshot);

// RtlCreateProcessReflection (ntdll.dll): an NTSTATUS.
using RtlCreateProcessReflectionFn = LONG(NTAPI*)(HANDLE process, ULONG flags, PVOID startRoutine,
                                                  PVOID startContext, HANDLE eventHandle, PVOID information);

// What RtlCreateProcessReflection fills in about the clone.
struct ProcessReflectionInformation {
    HANDLE ReflectionProcessHandle;
    HANDLE ReflectionThreadHandle;
    struct {
        HANDLE UniqueProcess;
        HANDLE UniqueThread;
    } ReflectionClientId;
};

// Capture flags of a snapshot: VA clone, handles with name, basic, type and
// trace information, threads with their (extended) contexts, breakaway
// (optional), VM allocations, release of the section.
constexpr DWORD kSnapshotCaptureFlags = 0xAC0003FD;
// Thread context flags of the capture: CONTEXT_ALL (x64).
constexpr DWORD kSnapshotContextFlags = 0x0010001F;
// Reflection flags: the clone inherits the target's handles.
constexpr ULONG kReflectionInheritHandles = 2;

struct CloneEntryPoints {
    PssCaptureSnapshotFn PssCaptureSnapshot = nullptr;
    PssFreeSnapshotFn PssFreeSnapshot = nullptr;
    RtlCreateProcessReflectionFn RtlCreateProcessReflection = nullptr;
};

// The exports of the already loaded kernel32.dll and ntdll.dll (nothing is
// loaded); a missing export stays null.
CloneEntryPoints ResolveCloneEntryPoints();

// Where the command line and the dump engine take the entry points from: the
// platform's exports, unless a test build points this at stand-ins of its
// own before the program starts.
using CloneEntrySource = CloneEntryPoints (*)();
extern CloneEntrySource g_CloneEntrySource;
