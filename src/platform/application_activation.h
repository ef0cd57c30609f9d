// The platform's application activation manager
// (IApplicationActivationManager), declared here with its class and
// interface ids. The names live in their own namespace so they never meet an
// SDK declaration.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace corvane_platform {

// Class of the activation manager; it is created out of process.
inline constexpr const wchar_t* kApplicationActivationManagerClassText = L"{45BA127D-10A8-46EA-8AB7-56EA9078943C}";
inline constexpr GUID kClsidApplicationActivationManager = {
    0x45BA127D, 0x10A8, 0x46EA, {0x8A, 0xB7, 0x56, 0xEA, 0x90, 0x78, 0x94, 0x3C}};
// IApplicationActivationManager.
inline constexpr GUID kIidApplicationActivationManager = {
    0x2E941141, 0x7F97, 0x4756, {0xBA, 0x1D, 0x9D, 0xEC, 0xDE, 0x89, 0x4A, 0x3D}};

// ACTIVATEOPTIONS: no options.
inline constexpr int kActivateNoOptions = 0;

struct IShellItemArray;

// Methods in the platform's vtable order.
struct IApplicationActivationManager : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE ActivateApplication(LPCWSTR appUserModelId, LPCWSTR arguments, int options,
                                                          DWORD* processId) = 0;
    virtual HRESULT STDMETHODCALLTYPE ActivateForFile(LPCWSTR appUserModelId, IShellItemArray* items,
                                                      LPCWSTR verb, DWORD* processId) = 0;
    virtual HRESULT STDMETHODCALLTYPE ActivateForProtocol(LPCWSTR appUserModelId, IShellItemArray* items,
                                                          DWORD* processId) = 0;
};

}  // namespace corvane_platform
