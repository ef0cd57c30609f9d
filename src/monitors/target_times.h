// The target's processor time (kernel + user, 100-nanosecond units), read
// from the target itself: what every CPU sample needs, without the system's
// whole process list.
#pragma once

#include <windows.h>

#include <vector>

// GetProcessTimes of `process`: kernel + user. False when the call fails.
bool ReadProcessTimes(HANDLE process, LONGLONG& time);

// True when the platform answers GetProcessTimes of another process with
// the calling process's own times (Wine 8 does): the reading of `target`,
// a process other than this one, equals this process's reading taken just
// before or just after it, is not zero, and does so again after this
// process has used one more tick of processor time (which the check spends
// only when the first reading matched).
bool ProcessTimesAreTheCallers(HANDLE target);

// The target's time as the sum of its threads' times, for a platform whose
// per-process answer is not the target's. A thread that has ended keeps the
// time it had when it was last read, so the sum never goes back; what it
// used after that read is not counted.
struct ThreadTimeSum {
    struct Thread {
        DWORD ThreadId;
        LONGLONG Time;
    };
    std::vector<Thread> Threads;  // as last read
    std::vector<Thread> Reading;  // the read in progress, kept for its capacity
    LONGLONG Ended = 0;           // last times of the threads that have ended
};

// Goes through the target's threads (NtGetNextThread on the process handle)
// and reads each with GetThreadTimes. False, with `sum` unchanged, when the
// threads cannot be listed.
bool ReadThreadTimeSum(HANDLE process, ThreadTimeSum& sum, LONGLONG& time);

// Takes `sum.Reading` as the threads' latest times: the threads of the last
// reading that are gone (or whose id now names a thread that has used less)
// add their last time to the ended ones. Returns the target's time.
LONGLONG CompleteThreadReading(ThreadTimeSum& sum);
