// Owners for critical sections: one that initialises a section and deletes
// it again, and a scoped lock that enters a section and leaves it on every
// way out of its scope; and scoped exclusive and shared locks of a slim
// reader/writer lock.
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

class ScopedExclusiveLock {
public:
    explicit ScopedExclusiveLock(SRWLOCK& lock) : lock_(&lock) { AcquireSRWLockExclusive(lock_); }
    ~ScopedExclusiveLock() { ReleaseSRWLockExclusive(lock_); }
    ScopedExclusiveLock(const ScopedExclusiveLock&) = delete;
    ScopedExclusiveLock& operator=(const ScopedExclusiveLock&) = delete;

private:
    SRWLOCK* lock_;
};

class ScopedSharedLock {
public:
    explicit ScopedSharedLock(SRWLOCK& lock) : lock_(&lock) { AcquireSRWLockShared(lock_); }
    ~ScopedSharedLock() { ReleaseSRWLockShared(lock_); }
    ScopedSharedLock(const ScopedSharedLock&) = delete;
    ScopedSharedLock& operator=(const ScopedSharedLock&) = delete;

private:
    SRWLOCK* lock_;
};
