// A small owner for a WinHTTP handle (session, connection, request): closes
// it once with WinHttpCloseHandle.
#pragma once

#include <windows.h>
#include <winhttp.h>

class UniqueInternetHandle {
public:
    UniqueInternetHandle() = default;
    explicit UniqueInternetHandle(HINTERNET handle) : handle_(handle) {}
    ~UniqueInternetHandle() { reset(); }
    UniqueInternetHandle(const UniqueInternetHandle&) = delete;
    UniqueInternetHandle& operator=(const UniqueInternetHandle&) = delete;
    UniqueInternetHandle(UniqueInternetHandle&& other) noexcept : handle_(other.release()) {}
    UniqueInternetHandle& operator=(UniqueInternetHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    HINTERNET release() {
        HINTERNET handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    void reset(HINTERNET handle = nullptr) {
        if (handle_ != nullptr) WinHttpCloseHandle(handle_);
        handle_ = handle;
    }

private:
    HINTERNET handle_ = nullptr;
};
