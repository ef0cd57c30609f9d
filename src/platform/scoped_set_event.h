// An event that is set on every way out of a scope: a waiter released by it
// (a starter waiting for readiness, a trigger waiting for its dump) is never
// left waiting because one road out forgot it. Set() sets it earlier, at the
// moment it is due; Dismiss() hands the duty on.
#pragma once

#include <windows.h>

class ScopedSetEvent {
public:
    explicit ScopedSetEvent(HANDLE event) : event_(event) {}
    ~ScopedSetEvent() { Set(); }
    ScopedSetEvent(const ScopedSetEvent&) = delete;
    ScopedSetEvent& operator=(const ScopedSetEvent&) = delete;

    void Set() {
        if (event_ != nullptr) SetEvent(event_);
        event_ = nullptr;
    }
    void Dismiss() { event_ = nullptr; }

private:
    HANDLE event_;
};
