// Small owners for handles: one closes a handle whose invalid value is null,
// the other one whose invalid value is INVALID_HANDLE_VALUE.
#pragma once

#include <windows.h>

template <HANDLE (*Invalid)()>
class UniqueHandleT {
public:
    UniqueHandleT() = default;
    explicit UniqueHandleT(HANDLE handle) : handle_(handle) {}
    ~UniqueHandleT() { reset(); }
    UniqueHandleT(const UniqueHandleT&) = delete;
    UniqueHandleT& operator=(const UniqueHandleT&) = delete;
    UniqueHandleT(UniqueHandleT&& other) noexcept : handle_(other.release()) {}
    UniqueHandleT& operator=(UniqueHandleT&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != Invalid() && handle_ != nullptr; }
    explicit operator bool() const { return valid(); }
    HANDLE release() {
        HANDLE h = handle_;
        handle_ = Invalid();
        return h;
    }
    void reset(HANDLE handle = Invalid()) {
        if (valid()) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = Invalid();
};

inline HANDLE NullHandleValue() { return nullptr; }
inline HANDLE InvalidHandleValue() { return INVALID_HANDLE_VALUE; }

// Kernel objects: events, threads, processes, snapshots' handles (null = none).
using UniqueHandle = UniqueHandleT<NullHandleValue>;
// Files and toolhelp snapshots (INVALID_HANDLE_VALUE = none).
using UniqueFileHandle = UniqueHandleT<InvalidHandleValue>;

// A search of FindFirstFile(Ex)W (INVALID_HANDLE_VALUE = none), ended with
// FindClose.
class UniqueFindHandle {
public:
    explicit UniqueFindHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueFindHandle() {
        if (valid()) FindClose(handle_);
    }
    UniqueFindHandle(const UniqueFindHandle&) = delete;
    UniqueFindHandle& operator=(const UniqueFindHandle&) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    explicit operator bool() const { return valid(); }

private:
    HANDLE handle_;
};
