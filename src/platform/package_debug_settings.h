// The platform's package debug settings interface (IPackageDebugSettings)
// and the process-preparation object the dump thread calls for packaged
// targets, declared here with their class and interface ids. The names live
// in their own namespace so they never meet an SDK declaration.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace corvane_platform {

// Class of the package debug settings object.
inline constexpr const wchar_t* kPackageDebugSettingsClassText = L"{B1AEC16F-2383-4852-B0E9-8F0B1DC66B4D}";
// IPackageDebugSettings.
inline constexpr GUID kIidPackageDebugSettings = {
    0xF27C3930, 0x8029, 0x4AD1, {0x94, 0xE3, 0x3D, 0xBA, 0x41, 0x78, 0x10, 0xC1}};

// Class and interface of the object that prepares a packaged process
// before it is dumped.
inline constexpr const wchar_t* kPackageProcessPreparationClassText = L"{07fc2b94-5285-417e-8ac3-c2ce5240b0fa}";
inline constexpr GUID kIidPackageProcessPreparation = {
    0xC7E40572, 0xC36A, 0x43EA, {0x9A, 0x40, 0xF3, 0xB1, 0x68, 0xDA, 0x55, 0x58}};

enum PackageExecutionState : int {
    PackageExecutionUnknown = 0,
    PackageExecutionRunning = 1,
    PackageExecutionSuspending = 2,
    PackageExecutionSuspended = 3,
    PackageExecutionTerminated = 4,
};

struct IPackageExecutionStateChangeNotification;

// Methods in the platform's vtable order.
struct IPackageDebugSettings : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE EnableDebugging(LPCWSTR packageFullName, LPCWSTR debuggerCommandLine,
                                                      LPWSTR environment) = 0;
    virtual HRESULT STDMETHODCALLTYPE DisableDebugging(LPCWSTR packageFullName) = 0;
    virtual HRESULT STDMETHODCALLTYPE Suspend(LPCWSTR packageFullName) = 0;
    virtual HRESULT STDMETHODCALLTYPE Resume(LPCWSTR packageFullName) = 0;
    virtual HRESULT STDMETHODCALLTYPE TerminateAllProcesses(LPCWSTR packageFullName) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetTargetSessionId(ULONG sessionId) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumerateBackgroundTasks(LPCWSTR packageFullName, ULONG* taskCount,
                                                               const GUID** taskIds,
                                                               const wchar_t*** taskNames) = 0;
    virtual HRESULT STDMETHODCALLTYPE ActivateBackgroundTask(const GUID* taskId) = 0;
    virtual HRESULT STDMETHODCALLTYPE StartServicing(LPCWSTR packageFullName) = 0;
    virtual HRESULT STDMETHODCALLTYPE StopServicing(LPCWSTR packageFullName) = 0;
    virtual HRESULT STDMETHODCALLTYPE StartSessionRedirection(LPCWSTR packageFullName, ULONG sessionId) = 0;
    virtual HRESULT STDMETHODCALLTYPE StopSessionRedirection(LPCWSTR packageFullName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPackageExecutionState(LPCWSTR packageFullName,
                                                               PackageExecutionState* state) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterForPackageStateChanges(
        LPCWSTR packageFullName, IPackageExecutionStateChangeNotification* notification, DWORD* cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterForPackageStateChanges(DWORD cookie) = 0;
};

// Only its first method is used: (process id, flags).
struct IPackageProcessPreparation : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE PrepareProcess(DWORD processId, DWORD flags) = 0;
};

}  // namespace corvane_platform
