// The two callback objects handed to the managed debugging interface: the
// managed callback (exceptions, breaks, log messages, process exit; every
// other event is only continued) and the unmanaged callback with its in-band
// thread. Also reads a managed exception's type name and message from the
// target.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "platform/com_ref.h"
#include "platform/cordebug.h"
#include "platform/critical_section.h"
#include "platform/handles.h"

struct MonitorConfiguration;

// Native code under which managed exceptions and breaks are reported.
constexpr DWORD kManagedExceptionCode = 0xE0434F4D;

class CCorDebugManagedCallback2 : public ICorDebugManagedCallback, public ICorDebugManagedCallback2 {
public:
    explicit CCorDebugManagedCallback2(MonitorConfiguration& config);
    CCorDebugManagedCallback2(const CCorDebugManagedCallback2&) = delete;
    CCorDebugManagedCallback2& operator=(const CCorDebugManagedCallback2&) = delete;

    // Set by ExitProcess (auto-reset); the set-up's run loop waits on it.
    HANDLE ProcessExitEvent() const { return processExitEvent_.get(); }

    // IUnknown (both views)
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // ICorDebugManagedCallback
    HRESULT STDMETHODCALLTYPE Breakpoint(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                         ICorDebugBreakpoint* breakpoint) override;
    HRESULT STDMETHODCALLTYPE StepComplete(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                           ICorDebugStepper* stepper, CorDebugStepReason reason) override;
    HRESULT STDMETHODCALLTYPE Break(ICorDebugAppDomain* appDomain, ICorDebugThread* thread) override;
    HRESULT STDMETHODCALLTYPE Exception(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                        BOOL unhandled) override;
    HRESULT STDMETHODCALLTYPE EvalComplete(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                           ICorDebugEval* eval) override;
    HRESULT STDMETHODCALLTYPE EvalException(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                            ICorDebugEval* eval) override;
    HRESULT STDMETHODCALLTYPE CreateProcess(ICorDebugProcess* process) override;
    HRESULT STDMETHODCALLTYPE ExitProcess(ICorDebugProcess* process) override;
    HRESULT STDMETHODCALLTYPE CreateThread(ICorDebugAppDomain* appDomain, ICorDebugThread* thread) override;
    HRESULT STDMETHODCALLTYPE ExitThread(ICorDebugAppDomain* appDomain, ICorDebugThread* thread) override;
    HRESULT STDMETHODCALLTYPE LoadModule(ICorDebugAppDomain* appDomain, ICorDebugModule* module) override;
    HRESULT STDMETHODCALLTYPE UnloadModule(ICorDebugAppDomain* appDomain, ICorDebugModule* module) override;
    HRESULT STDMETHODCALLTYPE LoadClass(ICorDebugAppDomain* appDomain, ICorDebugClass* klass) override;
    HRESULT STDMETHODCALLTYPE UnloadClass(ICorDebugAppDomain* appDomain, ICorDebugClass* klass) override;
    HRESULT STDMETHODCALLTYPE DebuggerError(ICorDebugProcess* process, HRESULT errorHr, DWORD errorCode) override;
    HRESULT STDMETHODCALLTYPE LogMessage(ICorDebugAppDomain* appDomain, ICorDebugThread* thread, LONG level,
                                         WCHAR* switchName, WCHAR* message) override;
    HRESULT STDMETHODCALLTYPE LogSwitch(ICorDebugAppDomain* appDomain, ICorDebugThread* thread, LONG level,
                                        ULONG reason, WCHAR* switchName, WCHAR* parentName) override;
    HRESULT STDMETHODCALLTYPE CreateAppDomain(ICorDebugProcess* process, ICorDebugAppDomain* appDomain) override;
    HRESULT STDMETHODCALLTYPE ExitAppDomain(ICorDebugProcess* process, ICorDebugAppDomain* appDomain) override;
    HRESULT STDMETHODCALLTYPE LoadAssembly(ICorDebugAppDomain* appDomain, ICorDebugAssembly* assembly) override;
    HRESULT STDMETHODCALLTYPE UnloadAssembly(ICorDebugAppDomain* appDomain, ICorDebugAssembly* assembly) override;
    HRESULT STDMETHODCALLTYPE ControlCTrap(ICorDebugProcess* process) override;
    HRESULT STDMETHODCALLTYPE NameChange(ICorDebugAppDomain* appDomain, ICorDebugThread* thread) override;
    HRESULT STDMETHODCALLTYPE UpdateModuleSymbols(ICorDebugAppDomain* appDomain, ICorDebugModule* module,
                                                  IStream* symbols) override;
    HRESULT STDMETHODCALLTYPE EditAndContinueRemap(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                                   ICorDebugFunction* function, BOOL accurate) override;
    HRESULT STDMETHODCALLTYPE BreakpointSetError(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                                 ICorDebugBreakpoint* breakpoint, DWORD error) override;

    virtual ~CCorDebugManagedCallback2();

    // ICorDebugManagedCallback2
    HRESULT STDMETHODCALLTYPE FunctionRemapOpportunity(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                                       ICorDebugFunction* oldFunction, ICorDebugFunction* newFunction,
                                                       ULONG32 oldIlOffset) override;
    HRESULT STDMETHODCALLTYPE CreateConnection(ICorDebugProcess* process, CONNID connection, WCHAR* name) override;
    HRESULT STDMETHODCALLTYPE ChangeConnection(ICorDebugProcess* process, CONNID connection) override;
    HRESULT STDMETHODCALLTYPE DestroyConnection(ICorDebugProcess* process, CONNID connection) override;
    HRESULT STDMETHODCALLTYPE Exception(ICorDebugAppDomain* appDomain, ICorDebugThread* thread, ICorDebugFrame* frame,
                                        ULONG32 offset, CorDebugExceptionCallbackType eventType,
                                        DWORD flags) override;
    HRESULT STDMETHODCALLTYPE ExceptionUnwind(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                              CorDebugExceptionUnwindCallbackType eventType, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE FunctionRemapComplete(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                                    ICorDebugFunction* function) override;
    HRESULT STDMETHODCALLTYPE MDANotification(ICorDebugController* controller, ICorDebugThread* thread,
                                              ICorDebugMDA* mda) override;

private:
    MonitorConfiguration* config_;
    volatile LONG refCount_ = 1;
    UniqueHandle processExitEvent_;
};

class CCorDebugUnmanagedCallback final : public ICorDebugUnmanagedCallback {
public:
    // Starts the in-band thread, which holds its own reference until a quit
    // is requested.
    explicit CCorDebugUnmanagedCallback(MonitorConfiguration& config);
    CCorDebugUnmanagedCallback(const CCorDebugUnmanagedCallback&) = delete;
    CCorDebugUnmanagedCallback& operator=(const CCorDebugUnmanagedCallback&) = delete;

    // Holds `process` (one reference), releasing the one held before.
    void SetProcess(ICorDebugProcess* process);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE DebugEvent(LPDEBUG_EVENT event, BOOL outOfBand) override;

private:
    ~CCorDebugUnmanagedCallback();
    static DWORD WINAPI InBandThreadProc(LPVOID self);
    // The held process with a reference of the caller's own, or null.
    ComRef<ICorDebugProcess> HeldProcess();
    // Waits up to `attempts` times `pauseMs` for the process to be known.
    ComRef<ICorDebugProcess> WaitForProcess(int attempts, DWORD pauseMs);

    MonitorConfiguration* config_;
    volatile LONG refCount_ = 1;
    ComRef<ICorDebugProcess> process_;
    CriticalSection lock_;
    UniqueHandle inBandRequest_;
    UniqueHandle inBandDone_;
};

// Starts an exception dump request (first chance, code E0434F4D, the given
// context, no record) for the managed thread and releases it; `text`, when
// given, names the exception in the crash-site line (its type and message).
// E_OUTOFMEMORY when the request cannot be allocated, else the trigger's
// result.
HRESULT DumpManagedException(MonitorConfiguration& config, DWORD threadId, const wchar_t* name,
                             const CONTEXT* context, const wchar_t* text = nullptr);

// Full type name (namespace included) of a managed exception object; none
// when the value is not a class or its name cannot be read.
std::optional<std::wstring> GetManagedExceptionType(ICorDebugValue* value);
// The exception's stored message (System.Exception's _message field); none
// when it is null, empty or cannot be read.
std::optional<std::wstring> GetManagedExceptionMessage(ICorDebugValue* value);

// "Exception: %08X.%s (\"%s\")" without a message: "Exception: %08X.%s". The
// filter text is the same without the "Exception: " part.
std::wstring ManagedExceptionFilterText(const std::wstring& type, const std::optional<std::wstring>& message);

// Continue operations used by every callback; a failure other than the
// process having gone prints "Continue(<form>) Failed" with its error text
// and requests a quit.
HRESULT ContinueAppDomain(ICorDebugAppDomain* appDomain);
HRESULT ContinueProcess(ICorDebugProcess* process);
HRESULT ContinueController(ICorDebugController* controller);
