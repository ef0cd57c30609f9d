// A target whose commit charge grows, holds and falls on cue, for the
// commit-memory trigger tests. Every page it commits is written, so it
// counts as the process's own memory however the platform measures it.
//
//   memory_grower.exe [--initial MB] [--grow MB] [--step MB] [--step-ms MS]
//                     [--hold S] [--seconds S]
//
// Commits --initial MB (default 0) before "ready", then --grow MB more
// (default 0) in steps of --step MB (default 10) every --step-ms ms
// (default 200), holds everything for --hold seconds (default 5), frees it
// all, and ends after --seconds in all (default 30).
// Prints, one line each and flushed at once:
//   pid <id>
//   ready
//   committed <MB>      after each step (the total of this program)
//   holding <MB>
//   freed
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "target_output.h"

namespace {

std::vector<void*> g_Blocks;
int g_CommittedMb = 0;

bool Commit(int mb) {
    if (mb <= 0) return true;
    SIZE_T bytes = static_cast<SIZE_T>(mb) << 20;
    void* block = VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (block == nullptr) return false;
    memset(block, 0x5A, bytes);
    g_Blocks.push_back(block);
    g_CommittedMb += mb;
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int initial = 0, grow = 0, step = 10, stepMs = 200;
    double hold = 5, seconds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (wcscmp(argv[i], L"--initial") == 0) initial = _wtoi(argv[i + 1]);
        else if (wcscmp(argv[i], L"--grow") == 0) grow = _wtoi(argv[i + 1]);
        else if (wcscmp(argv[i], L"--step") == 0) step = _wtoi(argv[i + 1]);
        else if (wcscmp(argv[i], L"--step-ms") == 0) stepMs = _wtoi(argv[i + 1]);
        else if (wcscmp(argv[i], L"--hold") == 0) hold = _wtof(argv[i + 1]);
        else if (wcscmp(argv[i], L"--seconds") == 0) seconds = _wtof(argv[i + 1]);
    }
    if (step <= 0) step = 10;
    DWORD start = GetTickCount();

    SayPid();
    if (!Commit(initial)) Say("commit failed\n");
    if (initial > 0) Say("committed %d\n", g_CommittedMb);
    SayReady();

    for (int added = 0; added < grow; added += step) {
        Sleep(static_cast<DWORD>(stepMs));
        int mb = grow - added < step ? grow - added : step;
        if (!Commit(mb)) {
            Say("commit failed\n");
            break;
        }
        Say("committed %d\n", g_CommittedMb);
    }
    Say("holding %d\n", g_CommittedMb);
    Sleep(static_cast<DWORD>(hold * 1000));
    for (void* block : g_Blocks) VirtualFree(block, 0, MEM_RELEASE);
    g_Blocks.clear();
    Say("freed\n");

    DWORD total = static_cast<DWORD>(seconds * 1000);
    DWORD elapsed = GetTickCount() - start;
    if (elapsed < total) Sleep(total - elapsed);
    return 0;
}
