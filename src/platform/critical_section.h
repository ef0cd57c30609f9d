// Owners for critical sections: one that initialises a section and deletes
// it again, and a scoped lock that enters a section and leaves it on every
// way out of its scope.
#pragma once

#include <windows.h>

class CriticalSection {
public:
    CriticalSection() { InitializeCriticalSection(&section_); }
    ~CriticalSection() { DeleteCriticalSection(&section_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    CRITICAL_SECTION& get() { return section_; }

private:
    CRITICAL_SECTION section_;
};

class ScopedLock {
public:
    explicit ScopedLock(CRITICAL_SECTION& section) : section_(&section) { EnterCriticalSection(section_); }
    explicit ScopedLock(CriticalSection& section) : ScopedLock(section.get()) {}
    ~ScopedLock() { LeaveCriticalSection(section_); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    CRITICAL_SECTION* section_;
};
