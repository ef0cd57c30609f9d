// The target's processor time from its own process or thread times.
#include "monitors/target_times.h"

#include "platform/get_function.h"
#include "platform/handles.h"

namespace {

// NtGetNextThread, which MinGW's headers do not declare: the thread after
// `thread` (null: the first) of `process`, opened with `access`.
using NtGetNextThreadFn = LONG(NTAPI*)(HANDLE process, HANDLE thread, ACCESS_MASK access, ULONG attributes,
                                       ULONG flags, PHANDLE next);

LONGLONG FileTimeValue(const FILETIME& time) {
    return static_cast<LONGLONG>((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

bool ReadTimes(HANDLE process, LONGLONG& kernel, LONGLONG& user) {
    FILETIME created, exited, k, u;
    if (!GetProcessTimes(process, &created, &exited, &k, &u)) return false;
    kernel = FileTimeValue(k);
    user = FileTimeValue(u);
    return true;
}

const ThreadTimeSum::Thread* FindThread(const std::vector<ThreadTimeSum::Thread>& threads, DWORD id) {
    for (const ThreadTimeSum::Thread& t : threads) {
        if (t.ThreadId == id) return &t;
    }
    return nullptr;
}

NtGetNextThreadFn ResolveNtGetNextThread() {
    return GetFunction<NtGetNextThreadFn>(L"ntdll.dll", "NtGetNextThread");
}

}  // namespace

bool ReadProcessTimes(HANDLE process, LONGLONG& time) {
    LONGLONG kernel = 0, user = 0;
    if (!ReadTimes(process, kernel, user)) return false;
    time = kernel + user;
    return true;
}

namespace {

// True when `target`'s reading equals this process's, read just before or
// just after it, and is not zero; `own` is this process's time after it.
bool ReadsAsOwn(HANDLE target, LONGLONG& own) {
    LONGLONG ownKernel = 0, ownUser = 0, kernel = 0, user = 0, laterKernel = 0, laterUser = 0;
    if (!ReadTimes(GetCurrentProcess(), ownKernel, ownUser) || !ReadTimes(target, kernel, user) ||
        !ReadTimes(GetCurrentProcess(), laterKernel, laterUser)) {
        return false;
    }
    own = laterKernel + laterUser;
    if (kernel == 0 && user == 0) return false;
    return (kernel == ownKernel && user == ownUser) || (kernel == laterKernel && user == laterUser);
}

// Uses processor time until this process's time has moved on from `own`
// (one tick of the clock, 10 to 16 ms), for at most half a second.
bool UseOwnTime(LONGLONG own) {
    const ULONGLONG start = GetTickCount64();
    volatile unsigned spin = 0;
    while (GetTickCount64() - start < 500) {
        for (int i = 0; i < 100000; ++i) spin = spin + 1;
        LONGLONG now = 0;
        if (ReadProcessTimes(GetCurrentProcess(), now) && now != own) return true;
    }
    return false;
}

}  // namespace

bool ProcessTimesAreTheCallers(HANDLE target) {
    if (GetProcessId(target) == GetCurrentProcessId()) return false;
    // This process may not have used a whole tick yet: its own times, and
    // an answer that is a copy of them, would then both read zero, which
    // tells nothing. It uses one first.
    LONGLONG own = 0;
    if (ReadProcessTimes(GetCurrentProcess(), own) && own == 0) UseOwnTime(own);
    // Times move in ticks, so a young target may read as this process by
    // chance; an answer that still reads as ours after this process has
    // used more time is ours.
    if (!ReadsAsOwn(target, own)) return false;
    if (!UseOwnTime(own)) return true;
    return ReadsAsOwn(target, own);
}

bool ReadThreadTimeSum(HANDLE process, ThreadTimeSum& sum, LONGLONG& time) {
    static const NtGetNextThreadFn getNextThread = ResolveNtGetNextThread();
    if (getNextThread == nullptr) return false;
    sum.Reading.clear();
    UniqueHandle thread;
    for (;;) {
        HANDLE next = nullptr;
        if (getNextThread(process, thread.get(), THREAD_QUERY_LIMITED_INFORMATION, 0, 0, &next) != 0) break;
        thread.reset(next);
        const DWORD id = GetThreadId(thread.get());
        FILETIME created, exited, kernel, user;
        if (GetThreadTimes(thread.get(), &created, &exited, &kernel, &user)) {
            sum.Reading.push_back({id, FileTimeValue(kernel) + FileTimeValue(user)});
        } else if (const ThreadTimeSum::Thread* known = FindThread(sum.Threads, id)) {
            // Not readable this time: it keeps its last time.
            sum.Reading.push_back(*known);
        }
    }
    // No thread at all: the process has ended or cannot be read.
    if (sum.Reading.empty()) return false;
    time = CompleteThreadReading(sum);
    return true;
}

LONGLONG CompleteThreadReading(ThreadTimeSum& sum) {
    for (const ThreadTimeSum::Thread& old : sum.Threads) {
        // Gone, or its id now names a new thread that has used less.
        const ThreadTimeSum::Thread* now = FindThread(sum.Reading, old.ThreadId);
        if (now == nullptr || now->Time < old.Time) sum.Ended += old.Time;
    }
    sum.Threads.swap(sum.Reading);
    LONGLONG time = sum.Ended;
    for (const ThreadTimeSum::Thread& t : sum.Threads) time += t.Time;
    return time;
}
