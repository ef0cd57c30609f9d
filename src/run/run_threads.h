// The threads of the run that go on after their starter has stopped waiting
// for them: a dump thread whose starter let its request go, the cancellation
// thread, a GC-suspension timer, the in-band thread of managed debugging.
// The run owns their handles and joins them at its end, so that none of them
// still runs (logs, prints, reads a shared table) while the process's static
// storage is torn down.
#pragma once

#include <windows.h>

// Takes ownership of a handle of a running thread (null is ignored). Handles
// of threads that have already ended are closed on the way.
void AdoptRunThread(HANDLE thread);

// Waits without a time limit until every adopted thread has ended (also
// those adopted while it waits) and closes their handles; returns how many
// it waited for.
int JoinRunThreads();

// How many adopted threads are still held (ended or not).
int AdoptedRunThreads();

// The end of the run: set once the run is over, before its threads are
// joined, so that a thread that watches nothing else (the in-band thread of
// managed debugging) can end. It also wakes every wait on the quit event,
// without counting as a quit (QuitRequested keeps its answer).
void MarkRunEnded();
bool RunEnded();
