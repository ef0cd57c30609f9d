#include "run/run_threads.h"

#include <utility>
#include <vector>

#include "platform/critical_section.h"
#include "platform/handles.h"
#include "run/quit_state.h"

namespace {

SRWLOCK g_Lock = SRWLOCK_INIT;
// Never freed: it must outlive every thread that may still adopt another.
std::vector<UniqueHandle>* const g_Adopted = new std::vector<UniqueHandle>();
volatile LONG g_RunEnded = 0;

// Closes the handles of threads that have ended; the lock is held.
void DropEndedThreads() {
    std::vector<UniqueHandle>& list = *g_Adopted;
    for (size_t i = 0; i < list.size();) {
        if (WaitForSingleObject(list[i].get(), 0) == WAIT_OBJECT_0) {
            list[i] = std::move(list.back());
            list.pop_back();
        } else {
            ++i;
        }
    }
}

}  // namespace

void AdoptRunThread(HANDLE thread) {
    if (thread == nullptr || thread == INVALID_HANDLE_VALUE) return;
    UniqueHandle adopted(thread);
    const ScopedExclusiveLock lock(g_Lock);
    DropEndedThreads();
    g_Adopted->push_back(std::move(adopted));
}

int JoinRunThreads() {
    int joined = 0;
    for (;;) {
        UniqueHandle next;
        {
            const ScopedExclusiveLock lock(g_Lock);
            if (!g_Adopted->empty()) {
                next = std::move(g_Adopted->back());
                g_Adopted->pop_back();
            }
        }
        if (!next) return joined;
        // Not under the lock: the thread may adopt another on its way out.
        WaitForSingleObject(next.get(), INFINITE);
        ++joined;
    }
}

int AdoptedRunThreads() {
    const ScopedSharedLock lock(g_Lock);
    return static_cast<int>(g_Adopted->size());
}

void MarkRunEnded() {
    InterlockedExchange(&g_RunEnded, 1);
    if (g_QuitEvent != nullptr) SetEvent(g_QuitEvent);
}

bool RunEnded() {
    return g_RunEnded != 0;
}
