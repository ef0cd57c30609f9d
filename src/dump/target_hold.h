// How long a dump held its target: the clock, the kinds of stop and of
// source a request keeps, and the text of the hold line printed after each
// completion line (PrintHoldStatus in dump_request prints it for a request).
#pragma once

#include <windows.h>

#include <string>

// How the trigger of a request keeps the target stopped, apart from what
// the library does while it reads.
enum class TargetStop {
    None,           // the target runs (performance triggers, immediate dumps)
    UntilCapture,   // stopped in its debug event until the request's capture
    UntilComplete,  // stopped in its debug event until every file is written
    Crashed,        // a crashed process waiting for its just-in-time debugger
};

// What the file being written is read from.
enum class HoldRoad {
    Live,             // the live target
    Snapshot,         // the request's process snapshot
    ReflectionSmall,  // the live target, threads and handles only (reflection)
    ReflectionClone,  // the reflection clone
};

// Everything the hold line says, as plain values.
struct HoldFacts {
    HoldRoad Road = HoldRoad::Live;
    TargetStop Stop = TargetStop::None;
    bool StopEnded = false;      // the trigger's stop ended before this file completed
    double StoppedSeconds = 0;   // from the start of that stop to its end (or to now)
    double ReadSeconds = 0;      // the library call that wrote this file
    double CloneSeconds = 0;     // the snapshot capture, or the clone creation plus the small dump
};

// The text after "Dump <n> held: ", one line ending in a line feed.
std::wstring ComposeHoldText(const HoldFacts& facts);

// Performance-counter ticks and their length in seconds.
LONGLONG HoldClockNow();
double HoldSeconds(LONGLONG ticks);

// The debugger thread notes when the event it is about to handle arrived;
// a trigger on that thread takes the note as the start of its stop.
void NoteDebugEventArrival();
// The start of a stop that a trigger begins now: the noted arrival of the
// event this thread is handling, when there is one, else now.
LONGLONG TriggerStopStart();

// Library calls in progress that read the live target (a live dump, the
// small dump of reflection): a library that suspends the threads of the
// process it reads holds the target only during those.
void NoteLiveReadStart();
void NoteLiveReadEnd();
// Counts one library call that reads the live target for its scope.
struct LiveReadNote {
    explicit LiveReadNote(bool live) : Live(live) {
        if (Live) NoteLiveReadStart();
    }
    ~LiveReadNote() {
        if (Live) NoteLiveReadEnd();
    }
    LiveReadNote(const LiveReadNote&) = delete;
    LiveReadNote& operator=(const LiveReadNote&) = delete;
    const bool Live;
};
// A run that ends inside a library call (a fault in the operator's routine)
// gives back only what the libraries hold: while live reads are in progress
// and every thread of the process is suspended (a library that suspends
// does so for every thread it reads; Wine's does not suspend at all), each
// thread is resumed once per live read in progress (never below zero); a
// thread the target keeps suspended itself stays so. A snapshot or a clone
// read holds nothing of the target, so without live reads nothing is resumed.
void ResumeLibrarySuspension(DWORD processId);
