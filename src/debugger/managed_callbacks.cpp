// The managed and unmanaged callback objects of managed debugging. Most
// managed events are only continued; a first-chance exception, a break and a
// log message become lines, filter texts and dump requests; the process exit
// ends the set-up's run loop.
#include "debugger/managed_callbacks.h"

#include <new>
#include <vector>

#include "debugger/debug_events.h"
#include "debugger/filters.h"
#include "diag/error_text.h"
#include "diag/output.h"
#include "dump/dump_request.h"
#include "dump/dump_trigger.h"
#include "platform/com_ref.h"
#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/run_threads.h"
#include "run/thread_name.h"

namespace {

// Buffer size in characters, terminator included, so ClassName returns at most 1023 characters of
// a type name.
constexpr ULONG kTypeNameChars = 1024;
constexpr int kMaxHierarchyDepth = 256;  // a type chain longer than this is not a real one
// The name carries its own dot because the break line and its filter text join it straight to the
// code with "%08X%s"; ManagedExceptionFilterText has the dot in its format instead.
constexpr wchar_t kBreakName[] = L".BREAKPOINT";

// 0x80131301 and 0x8013134F from a continue mean that the process has gone.
bool ProcessGone(HRESULT hr) {
    // Both results are an expected outcome when the target exits while a callback is still
    // working, so callers neither print them nor request a quit.
    return hr == CORDBG_E_PROCESS_TERMINATED || hr == CORDBG_E_OBJECT_NEUTERED;
}

// A continue that fails for another reason ends the run: the line names the interface used, the
// error text follows, and the quit is requested with -100.
void ReportContinueFailure(const wchar_t* form, HRESULT hr) {
    pmwprintf(false, false, L"Continue(%s) Failed\n", form);
    PrintErrorText(static_cast<DWORD>(hr));
    RequestQuit(-100);
}

// Continue(FALSE) through the controller view of `object`.
template <class T>
HRESULT ContinueThrough(T* object, const wchar_t* form) {
    // Starting from E_FAIL makes a null object count as a failed continue, which is reported and
    // requests the quit like any other failure.
    HRESULT hr = E_FAIL;
    if (object != nullptr) {
        ComRef<ICorDebugController> controller;
        // Continue belongs to ICorDebugController, which app domains and processes both implement,
        // so one template serves both. The queried reference is dropped at the end of the block.
        hr = QueryInto(object, IID_ICorDebugController, controller);
        if (SUCCEEDED(hr)) hr = controller->Continue(FALSE);
    }
    if (FAILED(hr) && !ProcessGone(hr)) ReportContinueFailure(form, hr);
    return hr;
}

// The managed thread's id and its context (zero-filled, CONTEXT_ALL).
bool ReadThreadIdAndContext(ICorDebugThread* thread, DWORD& threadId, CONTEXT& context) {
    // False means that the outputs must not be used: threadId may already be filled in when a
    // later step fails.
    if (thread == nullptr || FAILED(thread->GetID(&threadId))) return false;
    ComRef<ICorDebugRegisterSet> registers;
    if (FAILED(thread->GetRegisterSet(registers.put())) || !registers) return false;
    ZeroMemory(&context, sizeof(context));
    // The flags must be set after the zero-fill and before the call, since they tell
    // GetThreadContext which register groups to return.
    context.ContextFlags = CONTEXT_ALL;
    return SUCCEEDED(registers->GetThreadContext(sizeof(CONTEXT), reinterpret_cast<BYTE*>(&context)));
}

// The module metadata of a class.
HRESULT ClassMetaData(ICorDebugClass* klass, mdTypeDef& token, ComRef<IMetaDataImport>& metadata) {
    // The token means something only inside the metadata of the module that defines the class, so
    // both are fetched together and must be used as a pair.
    HRESULT hr = klass->GetToken(&token);
    if (FAILED(hr)) return hr;
    ComRef<ICorDebugModule> module;
    hr = klass->GetModule(module.put());
    // A success code with a null pointer is turned into E_FAIL, so a caller that sees success can
    // use the metadata without another test.
    if (FAILED(hr) || !module) return FAILED(hr) ? hr : E_FAIL;
    ComRef<IUnknown> unknown;
    hr = module->GetMetaDataInterface(IID_IMetaDataImport, unknown.put());
    if (FAILED(hr) || !unknown) return FAILED(hr) ? hr : E_FAIL;
    // The pointer is typed IUnknown but was requested as IID_IMetaDataImport, so the cast needs no
    // further query. detach hands its one reference to metadata, leaving the count unchanged.
    metadata.reset(static_cast<IMetaDataImport*>(unknown.detach()));
    return S_OK;
}

// Full name of a class from its module's metadata.
std::optional<std::wstring> ClassName(ICorDebugClass* klass) {
    if (klass == nullptr) return std::nullopt;
    mdTypeDef token = 0;
    ComRef<IMetaDataImport> metadata;
    if (FAILED(ClassMetaData(klass, token, metadata))) return std::nullopt;
    std::vector<wchar_t> name(kTypeNameChars, L'\0');
    ULONG length = 0;
    DWORD flags = 0;
    mdToken extends = 0;
    if (FAILED(metadata->GetTypeDefProps(token, name.data(), kTypeNameChars, &length, &flags, &extends))) {
        return std::nullopt;
    }
    // Guarantees an end for the string built below, even if the name filled the whole buffer.
    name[kTypeNameChars - 1] = L'\0';
    return std::wstring(name.data());
}

// The name comes from the type's class alone, so type arguments are not in it: a generic class
// appears under its plain metadata name.
std::optional<std::wstring> TypeName(ICorDebugType* type) {
    ComRef<ICorDebugClass> klass;
    if (FAILED(type->GetClass(klass.put())) || !klass) return std::nullopt;
    return ClassName(klass.get());
}

// The object a reference value points at; S_FALSE (and no object) for a
// null reference.
HRESULT Dereference(ICorDebugValue* value, ComRef<ICorDebugValue>& object) {
    // Callers compare the result with S_OK instead of using SUCCEEDED, because S_FALSE also counts
    // as success but leaves object empty.
    ComRef<ICorDebugReferenceValue> reference;
    HRESULT hr = QueryInto(value, IID_ICorDebugReferenceValue, reference);
    if (FAILED(hr)) return hr;
    BOOL isNull = FALSE;
    hr = reference->IsNull(&isNull);
    if (FAILED(hr)) return hr;
    if (isNull) return S_FALSE;
    hr = reference->Dereference(object.put());
    if (SUCCEEDED(hr) && !object) hr = E_FAIL;
    return hr;
}

// System.Exception in the type hierarchy of `klass`.
HRESULT FindSystemException(ICorDebugClass* klass, ComRef<ICorDebugClass>& found) {
    // Walks from the class itself up through its base types, comparing full names. For
    // System.IO.FileNotFoundException the steps are IOException, SystemException and then
    // Exception, found at depth 3; a thrown System.Exception matches at depth 0.
    ComRef<ICorDebugClass2> klass2;
    HRESULT hr = QueryInto(klass, IID_ICorDebugClass2, klass2);
    if (FAILED(hr)) return hr;
    ComRef<ICorDebugType> type;
    hr = klass2->GetParameterizedType(ELEMENT_TYPE_CLASS, 0, nullptr, type.put());
    if (FAILED(hr)) return hr;
    for (int depth = 0; depth < kMaxHierarchyDepth && type; ++depth) {
        CorElementType element = 0;
        if (FAILED(type->GetType(&element)) || element != ELEMENT_TYPE_CLASS) return E_FAIL;
        const std::optional<std::wstring> name = TypeName(type.get());
        // Hands back the class, not the type, because the message lookup needs it both for the
        // metadata and for reading the field.
        if (name && *name == L"System.Exception") return type->GetClass(found.put());
        ComRef<ICorDebugType> base;
        if (FAILED(type->GetBase(base.put()))) return E_FAIL;
        // Moves the base's reference into type. Past the root of the hierarchy the base is null,
        // which ends the loop and gives E_FAIL.
        type.reset(base.detach());
    }
    return E_FAIL;
}

}  // namespace

// --- continue operations ---

HRESULT ContinueAppDomain(ICorDebugAppDomain* appDomain) {
    // The string only labels a failure, as in "Continue(ICorDebugAppDomain) Failed".
    return ContinueThrough(appDomain, L"ICorDebugAppDomain");
}

HRESULT ContinueProcess(ICorDebugProcess* process) {
    return ContinueThrough(process, L"ICorDebugProcess");
}

HRESULT ContinueController(ICorDebugController* controller) {
    // The argument already is a controller, so no query is needed; a null one becomes E_FAIL and
    // is reported like any failed continue.
    HRESULT hr = controller ? controller->Continue(FALSE) : E_FAIL;
    if (FAILED(hr) && !ProcessGone(hr)) ReportContinueFailure(L"ICorDebugController", hr);
    return hr;
}

// --- reading an exception object ---

std::optional<std::wstring> GetManagedExceptionType(ICorDebugValue* value) {
    // Asks the value for its exact runtime type, so an exception held through a base class
    // reference is still named by its own class. Any failed step gives no name, and the Exception
    // callback then prints and dumps nothing.
    if (value == nullptr) return std::nullopt;
    CorElementType element = 0;
    if (FAILED(value->GetType(&element)) || element != ELEMENT_TYPE_CLASS) return std::nullopt;
    ComRef<ICorDebugValue2> value2;
    if (FAILED(QueryInto(value, IID_ICorDebugValue2, value2))) return std::nullopt;
    ComRef<ICorDebugType> type;
    if (FAILED(value2->GetExactType(type.put())) || !type) return std::nullopt;
    return TypeName(type.get());
}

// Follows the reference to the object, finds System.Exception among its base classes, reads that
// class's _message field and copies out the string it refers to. Any failure on the way means "no
// message", never an error for the caller.
std::optional<std::wstring> GetManagedExceptionMessage(ICorDebugValue* value) {
    if (value == nullptr) return std::nullopt;
    ComRef<ICorDebugValue> object;
    // Comparing with S_OK rejects a null reference as well as a failure, so object is set from
    // here on.
    if (Dereference(value, object) != S_OK) return std::nullopt;
    ComRef<ICorDebugObjectValue> objectValue;
    if (FAILED(QueryInto(object.get(), IID_ICorDebugObjectValue, objectValue))) return std::nullopt;
    ComRef<ICorDebugClass> klass;
    if (FAILED(objectValue->GetClass(klass.put())) || !klass) return std::nullopt;

    // _message is declared by System.Exception, not by the thrown class. FindField searches only
    // the given type's own fields, and GetFieldValue needs the declaring class along with the
    // field token.
    ComRef<ICorDebugClass> exceptionClass;
    if (FAILED(FindSystemException(klass.get(), exceptionClass)) || !exceptionClass) return std::nullopt;
    mdTypeDef token = 0;
    ComRef<IMetaDataImport> metadata;
    if (FAILED(ClassMetaData(exceptionClass.get(), token, metadata))) return std::nullopt;
    mdFieldDef field = 0;
    // The null signature makes the search go by name alone.
    if (FAILED(metadata->FindField(token, L"_message", nullptr, 0, &field))) return std::nullopt;

    ComRef<ICorDebugValue> fieldValue;
    if (FAILED(objectValue->GetFieldValue(exceptionClass.get(), field, fieldValue.put())) || !fieldValue) {
        return std::nullopt;
    }
    ComRef<ICorDebugValue> stringObject;
    // An exception whose _message is null ends here with no message, so its filter text holds only
    // the code and type.
    if (Dereference(fieldValue.get(), stringObject) != S_OK) return std::nullopt;
    ComRef<ICorDebugStringValue> text;
    if (FAILED(QueryInto(stringObject.get(), IID_ICorDebugStringValue, text))) return std::nullopt;
    ULONG32 length = 0;
    // An empty message is treated like an absent one, which keeps an empty pair of quotes out of
    // the filter text.
    if (FAILED(text->GetLength(&length)) || length == 0) return std::nullopt;
    // The length leaves out the terminator, hence the extra element.
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1, L'\0');
    ULONG32 got = 0;
    if (FAILED(text->GetString(length + 1, &got, buffer.data()))) return std::nullopt;
    // The returned count may include the terminator, so the index is capped at length. For a
    // length of 5 the buffer has 6 elements: a count of 6 ends the text at index 5, a count of 3
    // at index 3.
    buffer[got < length ? got : length] = L'\0';
    return std::wstring(buffer.data());
}

// The same text is printed and matched against the filters. Type System.IO.IOException with
// message "disk full" gives the eight-digit code followed by .System.IO.IOException ("disk full"),
// so a pattern can match on code, type or message.
std::wstring ManagedExceptionFilterText(const std::wstring& type, const std::optional<std::wstring>& message) {
    if (message) return FormatText(L"%08X.%s (\"%s\")", kManagedExceptionCode, type.c_str(), message->c_str());
    return FormatText(L"%08X.%s", kManagedExceptionCode, type.c_str());
}

HRESULT DumpManagedException(MonitorConfiguration& config, DWORD threadId, const wchar_t* name,
                             const CONTEXT* context, const wchar_t* text) {
    auto* request = new (std::nothrow) CCorvaneWriteDump(config);
    if (request == nullptr) return E_OUTOFMEMORY;
    // Set before the trigger call so that the request already carries the text when
    // TriggerException works on it; a null text leaves the member as it was constructed.
    if (text != nullptr) request->ExceptionText = text;
    const HRESULT hr = TriggerException(request, threadId, true, name, kManagedExceptionCode, context, nullptr);
    // Gives up this function's reference whether or not the trigger succeeded; the request must
    // not be touched afterwards.
    Release(request);
    return hr;
}

// --- CCorDebugManagedCallback2 ---

CCorDebugManagedCallback2::CCorDebugManagedCallback2(MonitorConfiguration& config)
    : config_(&config), processExitEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

CCorDebugManagedCallback2::~CCorDebugManagedCallback2() = default;

// The object implements two separate callback interfaces, so each cast yields the pointer
// belonging to the interface asked for. IUnknown is answered through the first one each time, as
// COM identity requires.
HRESULT CCorDebugManagedCallback2::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICorDebugManagedCallback)) {
        *object = static_cast<ICorDebugManagedCallback*>(this);
    } else if (IsEqualIID(iid, IID_ICorDebugManagedCallback2)) {
        *object = static_cast<ICorDebugManagedCallback2*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CCorDebugManagedCallback2::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&refCount_));
}

// The count is kept in a local because the object may be gone after the delete; no member may be
// read past that point. The object must therefore live on the heap.
ULONG CCorDebugManagedCallback2::Release() {
    const LONG count = InterlockedDecrement(&refCount_);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

// The target stays stopped after a managed callback until it is continued, so even events of no
// interest here must pass through a continue.
HRESULT CCorDebugManagedCallback2::Breakpoint(ICorDebugAppDomain* appDomain, ICorDebugThread*,
                                              ICorDebugBreakpoint*) {
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::StepComplete(ICorDebugAppDomain* appDomain, ICorDebugThread*, ICorDebugStepper*,
                                                CorDebugStepReason) {
    return ContinueAppDomain(appDomain);
}

// A managed break request in the target: a break line and, when asked for,
// a dump with the thread's context while the process is stopped.
HRESULT CCorDebugManagedCallback2::Break(ICorDebugAppDomain* appDomain, ICorDebugThread* thread) {
    // Once a quit is requested the break is neither printed nor dumped, but the target must still
    // be let go.
    if (QuitRequested()) return ContinueAppDomain(appDomain);
    MonitorConfiguration& config = *config_;
    ScopedLock managedLock(config.ManagedLock);

    pmwprintf(config.ExceptionMode == 0, true, L"Break: %08X%s\n", kManagedExceptionCode, kBreakName);

    // With IgnoreBreakpoints off, a break is dumped without asking the filters. With it on, only
    // exception mode 1 can dump, and only if the filter text passes; an empty include list passes
    // nothing.
    bool dump = !config.IgnoreBreakpoints || config.ExceptionMode == 1;
    if (dump && config.IgnoreBreakpoints) {
        dump = MatchesFilters(config, FormatText(L"%08X%s", kManagedExceptionCode, kBreakName).c_str());
    }
    DWORD threadId = 0;
    CONTEXT context;
    // Without a thread id and context there is no dump. A null thread also fails here, so the
    // calls on thread below need no check of their own.
    if (dump && ReadThreadIdAndContext(thread, threadId, context)) {
        ComRef<ICorDebugProcess> process;
        ComRef<ICorDebugController> controller;
        bool stopped = false;
        if (SUCCEEDED(thread->GetProcess(process.put())) && process &&
            SUCCEEDED(QueryInto(process.get(), IID_ICorDebugController, controller))) {
            // Stop adds to the stop count that this callback already holds, so a successful one
            // needs its own matching Continue. If it fails, the dump is still written, and stopped
            // keeps the extra Continue from running.
            stopped = SUCCEEDED(controller->Stop(INFINITE));
        }
        DumpManagedException(config, threadId, kBreakName, &context);
        if (stopped) {
            ComRef<ICorDebugAppDomain> threadDomain;
            ComRef<ICorDebugController> domainController;
            // Undoes the explicit Stop through the thread's app domain. A failure is labelled
            // ICorDebugThread, which tells it apart from a failure of the continue that ends the
            // callback.
            HRESULT hr = thread->GetAppDomain(threadDomain.put());
            if (SUCCEEDED(hr) && !threadDomain) hr = E_FAIL;
            if (SUCCEEDED(hr)) hr = QueryInto(threadDomain.get(), IID_ICorDebugController, domainController);
            if (SUCCEEDED(hr)) hr = domainController->Continue(FALSE);
            if (FAILED(hr) && !ProcessGone(hr)) ReportContinueFailure(L"ICorDebugThread", hr);
        }
    }

    // Balances the callback itself, separately from the Stop and Continue pair around the dump.
    return ContinueAppDomain(appDomain);
}

// This older form of the event only continues. The overload with a frame and an event type does
// the reporting; doing it here too would print an exception twice.
HRESULT CCorDebugManagedCallback2::Exception(ICorDebugAppDomain* appDomain, ICorDebugThread*, BOOL) {
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::EvalComplete(ICorDebugAppDomain* appDomain, ICorDebugThread*, ICorDebugEval*) {
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::EvalException(ICorDebugAppDomain* appDomain, ICorDebugThread*, ICorDebugEval*) {
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::CreateProcess(ICorDebugProcess* process) {
    return ContinueProcess(process);
}

HRESULT CCorDebugManagedCallback2::ExitProcess(ICorDebugProcess* process) {
    // Signalled before the continue, so a waiter is released whatever the continue returns. The
    // event is auto-reset: one wait consumes the signal.
    SetEvent(processExitEvent_.get());
    return ContinueProcess(process);
}

HRESULT CCorDebugManagedCallback2::CreateThread(ICorDebugAppDomain* appDomain, ICorDebugThread*) {
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::ExitThread(ICorDebugAppDomain* appDomain, ICorDebugThread*) {
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::LoadModule(ICorDebugAppDomain* appDomain, ICorDebugModule*) {
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::UnloadModule(ICorDebugAppDomain* appDomain, ICorDebugModule*) {
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::LoadClass(ICorDebugAppDomain* appDomain, ICorDebugClass*) {
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::UnloadClass(ICorDebugAppDomain* appDomain, ICorDebugClass*) {
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::DebuggerError(ICorDebugProcess* process, HRESULT, DWORD) {
    return ContinueProcess(process);
}

// A managed log message is treated like a native debug string.
HRESULT CCorDebugManagedCallback2::LogMessage(ICorDebugAppDomain* appDomain, ICorDebugThread*, LONG, WCHAR*,
                                              WCHAR* message) {
    // A null message is passed on as an empty string.
    ReportDebugString(*config_, message != nullptr ? message : L"");
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::LogSwitch(ICorDebugAppDomain* appDomain, ICorDebugThread*, LONG, ULONG, WCHAR*,
                                             WCHAR*) {
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::CreateAppDomain(ICorDebugProcess* process, ICorDebugAppDomain* appDomain) {
    // The debugger must attach to a new app domain to receive its events, so this comes before the
    // process is allowed to run on.
    const HRESULT hr = appDomain ? appDomain->Attach() : E_POINTER;
    if (FAILED(hr)) return hr;
    return ContinueProcess(process);
}

HRESULT CCorDebugManagedCallback2::ExitAppDomain(ICorDebugProcess* process, ICorDebugAppDomain*) {
    return ContinueProcess(process);
}

HRESULT CCorDebugManagedCallback2::LoadAssembly(ICorDebugAppDomain* appDomain, ICorDebugAssembly*) {
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::UnloadAssembly(ICorDebugAppDomain* appDomain, ICorDebugAssembly*) {
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::ControlCTrap(ICorDebugProcess* process) {
    return ContinueProcess(process);
}

HRESULT CCorDebugManagedCallback2::NameChange(ICorDebugAppDomain* appDomain, ICorDebugThread* thread) {
    // The event concerns either an app domain or a thread. For a thread the domain argument is
    // null, and the thread's own domain is looked up to have something to continue.
    if (appDomain != nullptr) {
        appDomain->Attach();
        return ContinueAppDomain(appDomain);
    }
    ComRef<ICorDebugAppDomain> threadDomain;
    if (thread == nullptr || FAILED(thread->GetAppDomain(threadDomain.put())) || !threadDomain) return E_UNEXPECTED;
    threadDomain->Attach();
    return ContinueAppDomain(threadDomain.get());
}

HRESULT CCorDebugManagedCallback2::UpdateModuleSymbols(ICorDebugAppDomain* appDomain, ICorDebugModule*, IStream*) {
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::EditAndContinueRemap(ICorDebugAppDomain* appDomain, ICorDebugThread*,
                                                        ICorDebugFunction*, BOOL) {
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::BreakpointSetError(ICorDebugAppDomain* appDomain, ICorDebugThread*,
                                                      ICorDebugBreakpoint*, DWORD) {
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::FunctionRemapOpportunity(ICorDebugAppDomain* appDomain, ICorDebugThread*,
                                                            ICorDebugFunction*, ICorDebugFunction*, ULONG32) {
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::CreateConnection(ICorDebugProcess* process, CONNID, WCHAR*) {
    return ContinueProcess(process);
}

HRESULT CCorDebugManagedCallback2::ChangeConnection(ICorDebugProcess* process, CONNID) {
    return ContinueProcess(process);
}

HRESULT CCorDebugManagedCallback2::DestroyConnection(ICorDebugProcess* process, CONNID) {
    return ContinueProcess(process);
}

// A managed exception: its first chance prints the type and message and,
// with -e 1, dumps when its filter text passes. The platform holds the
// thread while the callback works, so no explicit stop is needed.
HRESULT CCorDebugManagedCallback2::Exception(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                             ICorDebugFrame*, ULONG32, CorDebugExceptionCallbackType eventType,
                                             DWORD) {
    if (QuitRequested()) return ContinueAppDomain(appDomain);
    MonitorConfiguration& config = *config_;
    ScopedLock managedLock(config.ManagedLock);

    ComRef<ICorDebugValue> value;
    // Other stages of the same exception, such as a handler being found, are only continued, so
    // one throw gives at most one line and one dump from here.
    if (eventType == DEBUG_EXCEPTION_FIRST_CHANCE && thread != nullptr &&
        SUCCEEDED(thread->GetCurrentException(value.put())) && value) {
        const std::optional<std::wstring> type = GetManagedExceptionType(value.get());
        if (type) {
            const std::optional<std::wstring> message = GetManagedExceptionMessage(value.get());
            const std::wstring text = ManagedExceptionFilterText(*type, message);
            pmwprintf(config.ExceptionMode == 0, true, L"Exception: %s\n", text.c_str());
            DWORD threadId = 0;
            CONTEXT context;
            // The cheap tests come first: the thread's registers are read only once the mode and
            // filters have already asked for a dump.
            if (config.ExceptionMode == 1 && MatchesFilters(config, text.c_str()) &&
                ReadThreadIdAndContext(thread, threadId, context)) {
                DumpManagedException(config, threadId, type->c_str(), &context, text.c_str());
            }
        }
    }

    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::ExceptionUnwind(ICorDebugAppDomain* appDomain, ICorDebugThread*,
                                                   CorDebugExceptionUnwindCallbackType, DWORD) {
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::FunctionRemapComplete(ICorDebugAppDomain* appDomain, ICorDebugThread*,
                                                         ICorDebugFunction*) {
    return ContinueAppDomain(appDomain);
}

HRESULT CCorDebugManagedCallback2::MDANotification(ICorDebugController* controller, ICorDebugThread*,
                                                   ICorDebugMDA*) {
    // This event supplies a controller rather than an app domain or process, hence the separate
    // continue function.
    return ContinueController(controller);
}

// --- CCorDebugUnmanagedCallback ---

CCorDebugUnmanagedCallback::CCorDebugUnmanagedCallback(MonitorConfiguration& config)
    : config_(&config),
      inBandRequest_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      inBandDone_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    // The reference of the in-band thread is taken here, before the thread
    // runs, so the creator's release cannot destroy the object under it.
    // The thread ends by itself once a quit is requested or the run ends.
    AddRef();
    // The event handles the thread waits on are created in the initializer list, so they exist
    // before it can run.
    HANDLE thread = ::CreateThread(nullptr, 0, InBandThreadProc, this, 0, nullptr);
    if (thread != nullptr) {
        AdoptRunThread(thread);  // the run's thread list owns and joins it
    } else {
        // No thread took over the reference, so it is given back. A plain decrement is used
        // because Release could delete the object while it is still being constructed.
        InterlockedDecrement(&refCount_);
    }
}

CCorDebugUnmanagedCallback::~CCorDebugUnmanagedCallback() {
    ScopedLock lock(lock_);
    process_.reset();
}

void CCorDebugUnmanagedCallback::SetProcess(ICorDebugProcess* process) {
    ScopedLock lock(lock_);
    // The added reference leaves the caller's own untouched. Taking it before the reset also keeps
    // the process alive when the same one is set again; null clears the held process.
    if (process != nullptr) process->AddRef();
    process_.reset(process);
}

ComRef<ICorDebugProcess> CCorDebugUnmanagedCallback::HeldProcess() {
    ScopedLock lock(lock_);
    ICorDebugProcess* process = process_.get();
    // The reference is added under the lock, so the returned process stays valid even if
    // SetProcess replaces the held one right afterwards.
    if (process != nullptr) process->AddRef();
    return ComRef<ICorDebugProcess>(process);
}

ComRef<ICorDebugProcess> CCorDebugUnmanagedCallback::WaitForProcess(int attempts, DWORD pauseMs) {
    // Covers events that arrive before SetProcess has been called. There is no pause after the
    // last try, so 10 attempts at 50 ms wait at most about 450 ms, and 11 about 500 ms. The result
    // is null if none appeared.
    for (int i = 0; i < attempts; ++i) {
        if (ComRef<ICorDebugProcess> process = HeldProcess()) return process;
        if (i + 1 < attempts) Sleep(pauseMs);
    }
    return ComRef<ICorDebugProcess>();
}

HRESULT CCorDebugUnmanagedCallback::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICorDebugUnmanagedCallback)) {
        *object = static_cast<ICorDebugUnmanagedCallback*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CCorDebugUnmanagedCallback::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&refCount_));
}

// The last reference may be the in-band thread's, in which case the object is destroyed on that
// thread as it ends.
ULONG CCorDebugUnmanagedCallback::Release() {
    const LONG count = InterlockedDecrement(&refCount_);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

// In-band native events are continued from this thread, outside the
// platform's callback, as the platform requires.
DWORD WINAPI CCorDebugUnmanagedCallback::InBandThreadProc(LPVOID parameter) {
    auto* self = static_cast<CCorDebugUnmanagedCallback*>(parameter);
    // The thread's own reference, taken by the constructor.
    ComRef<CCorDebugUnmanagedCallback> reference(self);
    SetThreadName(L"Corvane In-Band ICorDebugUnmanagedCallback::DEBUG_EVENT");
    while (!QuitRequested() && !RunEnded()) {
        // The one-second limit lets the loop notice a quit or the end of the run even when no
        // event arrives.
        if (WaitForSingleObject(self->inBandRequest_.get(), 1000) != WAIT_OBJECT_0) continue;
        if (ComRef<ICorDebugProcess> process = self->WaitForProcess(11, 50)) process->Continue(FALSE);
        // Set even when no process was found, since DebugEvent is waiting for this answer inside
        // the platform's callback.
        SetEvent(self->inBandDone_.get());
    }
    return 0;
}

HRESULT CCorDebugUnmanagedCallback::DebugEvent(LPDEBUG_EVENT event, BOOL outOfBand) {
    if (outOfBand) {
        ComRef<ICorDebugProcess> process = WaitForProcess(10, 50);
        // Out-of-band events are handled right here in the callback, and the status returned
        // decides below whether the exception is cleared.
        const DWORD status = HandleDebugEvent(event, config_, nullptr);
        if (process) {
            // DBG_CONTINUE means the exception is dealt with, so it is cleared before the
            // continue; otherwise the target would still receive it. With any other status it
            // stays pending, and the target is continued all the same.
            if (status == DBG_CONTINUE && event != nullptr) process->ClearCurrentException(event->dwThreadId);
            process->Continue(TRUE);
        }
        return S_OK;
    }
    // An in-band event is not examined here: it is handed to the in-band thread, and the callback
    // returns once that thread has answered. Both events are auto-reset, so each request is paired
    // with one answer.
    SetEvent(inBandRequest_.get());
    while (WaitForSingleObject(inBandDone_.get(), 1000) != WAIT_OBJECT_0) {
        // Waiting in one-second slices keeps the callback from hanging if the in-band thread has
        // already left its loop because of a quit.
        if (QuitRequested()) break;
    }
    return S_OK;
}
