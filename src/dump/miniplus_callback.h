// The MiniPlus routine: registered for the MiniPlus kind and called by the
// dump callback with the request's MiniPlusCallbackState. It builds the
// memory map of the process being dumped on the first thread callback,
// scans every thread's stack, and answers the memory callbacks (or, after
// the full-memory restart, the include-region callbacks) from the map.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <memory>

#include "dump/memory_selection.h"

struct MiniPlusCallbackState {
    std::unique_ptr<ProcessMemoryMap> Map;  // null until built
    MemoryRange* Cursor = nullptr;          // position of the memory and include-region walks
    LONG RuntimeLoaded = 0;                 // a .NET runtime module was reported
    LONG CloneReflection = 0;               // the dump comes from a reflection clone
};

// Created by the dump writer for a MiniPlus kind; owned by the request.
MiniPlusCallbackState* CreateMiniPlusState(bool cloneReflection);
// Before the full-memory restart: the map goes, the clone flag stays.
void ResetMiniPlusState(MiniPlusCallbackState* state);
void DestroyMiniPlusState(MiniPlusCallbackState* state);

// Walks the process's regions with VirtualQueryEx into a new map.
std::unique_ptr<ProcessMemoryMap> BuildProcessMemoryMap(HANDLE process, bool runtime, bool clone);

// The routine (the dump callback shape plus the routine table, unused).
BOOL CALLBACK MiniPlusCallback(PVOID state, PMINIDUMP_CALLBACK_INPUT input, PMINIDUMP_CALLBACK_OUTPUT output,
                               PVOID routineTable);
