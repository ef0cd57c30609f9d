// IUnknown for the stand-in COM objects of the test fakes.
//
// FAKE_IUNKNOWN, written in a class body, gives the class QueryInterface,
// AddRef and Release over a reference count that starts at 1; the class
// supplies void* Find(REFIID) (the interface pointer for an IID, or null),
// and Release deletes the object at 0 (so a class with bases needs a
// virtual destructor). FAKE_NOTIMPL(name, parameter types...) answers
// E_NOTIMPL for a method no caller uses.
#pragma once

#include <windows.h>

#define FAKE_NOTIMPL(name, ...) \
    HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }

#define FAKE_IUNKNOWN                                                                  \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {        \
        if (out == nullptr) return E_POINTER;                                          \
        *out = Find(iid);                                                              \
        if (*out == nullptr) return E_NOINTERFACE;                                     \
        AddRef();                                                                      \
        return S_OK;                                                                   \
    }                                                                                  \
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); } \
    ULONG STDMETHODCALLTYPE Release() override {                                       \
        const LONG count = InterlockedDecrement(&refs_);                               \
        if (count == 0) delete this;                                                   \
        return static_cast<ULONG>(count);                                              \
    }                                                                                  \
    volatile LONG refs_ = 1;
