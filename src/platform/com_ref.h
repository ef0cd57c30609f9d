// A small owner for one COM interface reference: releases it once.
#pragma once

#include <unknwn.h>

template <class T>
class ComRef {
public:
    ComRef() = default;
    explicit ComRef(T* pointer) : pointer_(pointer) {}
    ~ComRef() { reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ComRef(ComRef&& other) noexcept : pointer_(other.detach()) {}
    ComRef& operator=(ComRef&& other) noexcept {
        if (this != &other) reset(other.detach());
        return *this;
    }

    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    // For out parameters: releases what is held and hands out the slot.
    T** put() {
        reset();
        return &pointer_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    T* detach() {
        T* pointer = pointer_;
        pointer_ = nullptr;
        return pointer;
    }
    void reset(T* pointer = nullptr) {
        if (pointer_ != nullptr) pointer_->Release();
        pointer_ = pointer;
    }

private:
    T* pointer_ = nullptr;
};

// Queries `from` for interface `iid` into `to`; the HRESULT of the query.
template <class From, class To>
HRESULT QueryInto(From* from, REFIID iid, ComRef<To>& to) {
    if (from == nullptr) return E_POINTER;
    return from->QueryInterface(iid, to.put_void());
}
