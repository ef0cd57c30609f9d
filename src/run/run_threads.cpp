#include "run/run_threads.h"

#include <vector>

#include "run/quit_state.h"

namespace {

SRWLOCK g_Lock = SRWLOCK_INIT;
// Never freed: it must outlive every thread that may still adopt another.
std::vector<HANDLE>* const g_Adopted = new std::vector<HANDLE>();
volatile LONG g_RunEnded = 0;

// Closes the handles of threads that have ended; the lock is held.
void DropEndedThreads() {
    std::vector<HANDLE>& list = *g_Adopted;
    for (size_t i = 0; i < list.size();) {
        if (WaitForSingleObject(list[i], 0) == WAIT_OBJECT_0) {
            CloseHandle(list[i]);
            list[i] = list.back();
            list.pop_back();
        } else {
            ++i;
        }
    }
}

}  // namespace

void AdoptRunThread(HANDLE thread) {
    if (thread == nullptr || thread == INVALID_HANDLE_VALUE) return;
    AcquireSRWLockExclusive(&g_Lock);
    DropEndedThreads();
    g_Adopted->push_back(thread);
    ReleaseSRWLockExclusive(&g_Lock);
}

int JoinRunThreads() {
    int joined = 0;
    for (;;) {
        AcquireSRWLockExclusive(&g_Lock);
        HANDLE next = nullptr;
        if (!g_Adopted->empty()) {
            next = g_Adopted->back();
            g_Adopted->pop_back();
        }
        ReleaseSRWLockExclusive(&g_Lock);
        if (next == nullptr) return joined;
        // Not under the lock: the thread may adopt another on its way out.
        WaitForSingleObject(next, INFINITE);
        CloseHandle(next);
        ++joined;
    }
}

int AdoptedRunThreads() {
    AcquireSRWLockShared(&g_Lock);
    const int count = static_cast<int>(g_Adopted->size());
    ReleaseSRWLockShared(&g_Lock);
    return count;
}

void MarkRunEnded() {
    InterlockedExchange(&g_RunEnded, 1);
    if (g_QuitEvent != nullptr) SetEvent(g_QuitEvent);
}

bool RunEnded() {
    return g_RunEnded != 0;
}
