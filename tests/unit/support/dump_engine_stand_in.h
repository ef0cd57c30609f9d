// The dump engine run for real by a unit test, with a stand-in writer: a
// scratch folder, this test program as the target (by a handle of its own,
// so a live process), one dump slot and the engine marked ready. Restore
// puts back everything Install changed and removes the folder.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

#include "../support/folder_files.h"
#include "dump/debug_help.h"
#include "dump/dump_thread.h"
#include "run/quit_state.h"
#include "run/target_state.h"

struct DumpEngineStandIn {
    std::wstring Folder;

    // `folderTag` names the scratch folder in %TEMP%, `targetName` the target.
    void Install(const wchar_t* folderTag, const wchar_t* targetName,
                 HRESULT (*writeKind)(CCorvaneWriteDump* request, DumpSize kind)) {
        Folder = MakeScratchFolder(folderTag);

        saved_ = {g_TargetProcess, g_TargetPid, g_TargetName, g_DebugHelp.DumpSlots, g_DumpThreadSteps};
        engineWasReady_ = WaitForSingleObject(g_DumpEngineReadyEvent, 0) == WAIT_OBJECT_0;
        DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self_, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        g_TargetProcess = self_;
        g_TargetPid = GetCurrentProcessId();
        g_TargetName = targetName;
        slots_ = CreateSemaphoreW(nullptr, 1, 1, nullptr);
        g_DebugHelp.DumpSlots = slots_;
        g_DumpThreadSteps.WriteKind = writeKind;
        SetEvent(g_DumpEngineReadyEvent);
    }

    void Restore() {
        g_TargetProcess = saved_.process;
        g_TargetPid = saved_.pid;
        g_TargetName = saved_.name;
        g_DebugHelp.DumpSlots = saved_.slots;
        g_DumpThreadSteps = saved_.steps;
        if (!engineWasReady_) ResetEvent(g_DumpEngineReadyEvent);
        CloseHandle(slots_);
        CloseHandle(self_);
        RemoveFolderAndFiles(Folder);
    }

private:
    struct Saved {
        HANDLE process;
        DWORD pid;
        const wchar_t* name;
        HANDLE slots;
        DumpThreadSteps steps;
    } saved_{};
    HANDLE self_ = nullptr;
    HANDLE slots_ = nullptr;
    bool engineWasReady_ = false;
};
