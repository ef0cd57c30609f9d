// The .NET debugging interfaces this program uses, declared from their
// documented layouts (the MinGW SDK has none of them): ICorDebug with the
// process, controller, app-domain, thread, register-set, value, type, class
// and module interfaces, the three callback interfaces, the desktop meta-host
// (ICLRMetaHost, ICLRRuntimeInfo) and the metadata import.
//
// Each interface lists its methods in the documented vtable order, up to the
// last method this program (or a test stand-in) calls; methods after that are
// left out. Parameters of methods that are never called are kept to their
// documented widths but use opaque pointer types.
#pragma once

#include <windows.h>
#include <objidl.h>
#include <unknwn.h>

// --- scalar types -----------------------------------------------------------

using CORDB_ADDRESS = ULONG64;
using CORDB_REGISTER = ULONG64;
using CONNID = DWORD;
using mdToken = ULONG32;
using mdTypeDef = mdToken;
using mdFieldDef = mdToken;
using mdMethodDef = mdToken;
using HCORENUM = void*;
using PCCOR_SIGNATURE = const BYTE*;
using HPROCESS = HANDLE;
using HTHREAD = HANDLE;

using CorElementType = ULONG32;
// What GetType reports for a reference to a class instance. It is also an element type that
// GetParameterizedType accepts when it builds the exact type of a class.
constexpr CorElementType ELEMENT_TYPE_CLASS = 0x12;

using CorDebugExceptionCallbackType = int;
// The values follow the course of one exception: thrown, search reaching user code, handler found,
// or no handler. One exception can therefore cause several callbacks, and a handler that reacts to
// more than one stage sees the same exception again.
constexpr CorDebugExceptionCallbackType DEBUG_EXCEPTION_FIRST_CHANCE = 1;
constexpr CorDebugExceptionCallbackType DEBUG_EXCEPTION_USER_FIRST_CHANCE = 2;
constexpr CorDebugExceptionCallbackType DEBUG_EXCEPTION_CATCH_HANDLER_FOUND = 3;
// Reported when the search ended without a handler. An exception caught by the program stops at
// stage 3 and does not reach this one.
constexpr CorDebugExceptionCallbackType DEBUG_EXCEPTION_UNHANDLED = 4;

using CorDebugExceptionUnwindCallbackType = int;
using CorDebugStepReason = int;
using CorDebugThreadState = int;
using CorDebugUserState = int;

// The debugging version the desktop shim's CreateDebuggingInterfaceFromVersion
// takes for the 2.0 interface.
constexpr int CorDebugVersion_2_0 = 3;

// HRESULTs of the .NET facility that this program tests for.
constexpr HRESULT CORDBG_E_PROCESS_TERMINATED = static_cast<HRESULT>(0x80131301);
// Returned when a debugging object is used after its lifetime ended, for instance a value kept
// across a Continue. The cast is needed because the literal exceeds the range of a signed 32-bit
// HRESULT; the result is negative, so FAILED() holds for it.
constexpr HRESULT CORDBG_E_OBJECT_NEUTERED = static_cast<HRESULT>(0x8013134F);
// Managed debugging allows one debugger per process, so an attach can fail with this although the
// target itself is healthy.
constexpr HRESULT CORDBG_E_DEBUGGER_ALREADY_ATTACHED = static_cast<HRESULT>(0x8013132E);
// Tells that the debugging library and the runtime in the target do not speak the same protocol,
// so repeating the same attach cannot help.
constexpr HRESULT CORDBG_E_INCOMPATIBLE_PROTOCOL = static_cast<HRESULT>(0x8013134B);

// --- identifiers ------------------------------------------------------------

inline constexpr GUID IID_ICorDebug = {0x3d6f5f61, 0x7538, 0x11d3, {0x8d, 0x5b, 0x00, 0x10, 0x4b, 0x35, 0xe7, 0xef}};
// The inline constexpr form gives one shared definition across the program, with no import library
// of ids to link. This id and those of ICorDebug, the app domain, the process and the managed
// callback differ only in the last digit of the first field (0x...60 to 0x...64), so a slip in one
// digit asks for a different interface.
inline constexpr GUID IID_ICorDebugController = {
    0x3d6f5f62, 0x7538, 0x11d3, {0x8d, 0x5b, 0x00, 0x10, 0x4b, 0x35, 0xe7, 0xef}};
inline constexpr GUID IID_ICorDebugAppDomain = {
    0x3d6f5f63, 0x7538, 0x11d3, {0x8d, 0x5b, 0x00, 0x10, 0x4b, 0x35, 0xe7, 0xef}};
inline constexpr GUID IID_ICorDebugProcess = {
    0x3d6f5f64, 0x7538, 0x11d3, {0x8d, 0x5b, 0x00, 0x10, 0x4b, 0x35, 0xe7, 0xef}};
inline constexpr GUID IID_ICorDebugManagedCallback = {
    0x3d6f5f60, 0x7538, 0x11d3, {0x8d, 0x5b, 0x00, 0x10, 0x4b, 0x35, 0xe7, 0xef}};
// A separate id, since the second callback interface does not derive from the first. An object
// that implements both must answer QueryInterface for each and return the pointer adjusted to that
// base.
inline constexpr GUID IID_ICorDebugManagedCallback2 = {
    0x250e5eea, 0xdb5c, 0x4c76, {0xb6, 0xf3, 0x8c, 0x46, 0xf1, 0x2e, 0x32, 0x03}};
inline constexpr GUID IID_ICorDebugUnmanagedCallback = {
    0x5263e909, 0x8cb5, 0x11d3, {0xbd, 0x2f, 0x00, 0x00, 0xf8, 0x08, 0x49, 0xbd}};
inline constexpr GUID IID_ICorDebugThread = {
    0x938c6d66, 0x7fb6, 0x4f69, {0xb3, 0x89, 0x42, 0x5b, 0x89, 0x87, 0x32, 0x9b}};
inline constexpr GUID IID_ICorDebugRegisterSet = {
    0xcc7bcb0b, 0x8a68, 0x11d2, {0x98, 0x3c, 0x00, 0x00, 0xf8, 0x08, 0x34, 0x2d}};
inline constexpr GUID IID_ICorDebugValue = {
    0xcc7bcaf7, 0x8a68, 0x11d2, {0x98, 0x3c, 0x00, 0x00, 0xf8, 0x08, 0x34, 0x2d}};
inline constexpr GUID IID_ICorDebugValue2 = {
    0x5e0b54e7, 0xd88a, 0x4626, {0x94, 0x20, 0xa6, 0x91, 0xe0, 0xa7, 0x8b, 0x49}};
inline constexpr GUID IID_ICorDebugReferenceValue = {
    0xcc7bcaf9, 0x8a68, 0x11d2, {0x98, 0x3c, 0x00, 0x00, 0xf8, 0x08, 0x34, 0x2d}};
// Heap, string and reference values have neighbouring ids but different vtables. A value must be
// queried for the interface it is going to be used through; casting the ICorDebugValue pointer is
// no substitute.
inline constexpr GUID IID_ICorDebugHeapValue = {
    0xcc7bcafa, 0x8a68, 0x11d2, {0x98, 0x3c, 0x00, 0x00, 0xf8, 0x08, 0x34, 0x2d}};
inline constexpr GUID IID_ICorDebugObjectValue = {
    0x18ad3d6e, 0xb7d2, 0x11d2, {0xbd, 0x04, 0x00, 0x00, 0xf8, 0x08, 0x49, 0xbd}};
inline constexpr GUID IID_ICorDebugStringValue = {
    0xcc7bcafd, 0x8a68, 0x11d2, {0x98, 0x3c, 0x00, 0x00, 0xf8, 0x08, 0x34, 0x2d}};
inline constexpr GUID IID_ICorDebugType = {
    0xd613f0bb, 0xace1, 0x4c19, {0xbd, 0x72, 0xe4, 0xc0, 0x8d, 0x5d, 0xa7, 0xf5}};
inline constexpr GUID IID_ICorDebugClass = {
    0xcc7bcaf5, 0x8a68, 0x11d2, {0x98, 0x3c, 0x00, 0x00, 0xf8, 0x08, 0x34, 0x2d}};
inline constexpr GUID IID_ICorDebugClass2 = {
    0xb008ea8d, 0x7ab1, 0x43f7, {0xbb, 0x20, 0xfb, 0xb5, 0xa0, 0x40, 0x38, 0xae}};
inline constexpr GUID IID_ICorDebugModule = {
    0xdba2d8c1, 0xe5c5, 0x4069, {0x8c, 0x13, 0x10, 0xa7, 0xc6, 0xab, 0xf4, 0x3d}};
inline constexpr GUID IID_IMetaDataImport = {
    0x7dac8207, 0xd3ae, 0x4c75, {0x9b, 0x67, 0x92, 0x80, 0x1a, 0x49, 0x7d, 0x44}};
// A class id, passed to CLRCreateInstance together with IID_ICLRMetaHost. Class and interface ids
// share the GUID type, so the compiler does not notice when the two are swapped.
inline constexpr GUID CLSID_CLRMetaHost = {
    0x9280188d, 0x0e8e, 0x4867, {0xb3, 0x0c, 0x7f, 0xa8, 0x38, 0x84, 0xe8, 0xde}};
inline constexpr GUID IID_ICLRMetaHost = {
    0xd332db9e, 0xb9b3, 0x4125, {0x82, 0x07, 0xa1, 0x48, 0x84, 0xf5, 0x32, 0x16}};
inline constexpr GUID IID_ICLRRuntimeInfo = {
    0xbd39d1d2, 0xba2f, 0x486a, {0x89, 0xb0, 0xb4, 0xb0, 0xcb, 0x46, 0x68, 0x91}};
// Passed to ICLRRuntimeInfo::GetInterface with IID_ICorDebug to get the debugging interface of
// that particular desktop runtime.
inline constexpr GUID CLSID_CLRDebuggingLegacy = {
    0xdf8395b5, 0xa4ba, 0x450b, {0xa7, 0x7c, 0xa9, 0xa4, 0x77, 0x62, 0xc5, 0x20}};

// --- interfaces -------------------------------------------------------------

struct ICorDebugManagedCallback;
// The interfaces refer to one another in both directions, such as thread to process and process to
// thread, so the names must be known before the first definition.
struct ICorDebugUnmanagedCallback;
struct ICorDebugProcess;
struct ICorDebugAppDomain;
struct ICorDebugThread;
struct ICorDebugValue;
struct ICorDebugType;
struct ICorDebugClass;
struct ICorDebugModule;
// Interfaces that only appear as callback arguments; never called here.
struct ICorDebugBreakpoint;
// These stay incomplete types, which is enough to pass a pointer along. Code that wanted to call
// AddRef, Release or QueryInterface on one would need its definition first, because the compiler
// does not know that it derives from IUnknown.
struct ICorDebugStepper;
struct ICorDebugEval;
struct ICorDebugAssembly;
struct ICorDebugFunction;
struct ICorDebugFrame;
struct ICorDebugMDA;

// Calls go by position in the vtable, not by name. IUnknown takes slots 0 to 2, so Initialize is
// slot 3 and DebugActiveProcess slot 8. Inserting, removing or reordering a method, or adding a
// virtual destructor, would send later calls to the wrong function without a compile error.
struct ICorDebug : IUnknown {
    // Must succeed before the other methods are used; Terminate is its counterpart, called when no
    // process is being debugged any more.
    virtual HRESULT STDMETHODCALLTYPE Initialize() = 0;
    virtual HRESULT STDMETHODCALLTYPE Terminate() = 0;
    // Has to be registered before a process is attached or created, as events start to arrive from
    // then on. Debugging at the 2.0 level also requires the object to answer for
    // ICorDebugManagedCallback2.
    virtual HRESULT STDMETHODCALLTYPE SetManagedHandler(ICorDebugManagedCallback* callback) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetUnmanagedHandler(ICorDebugUnmanagedCallback* callback) = 0;
    // windows.h defines CreateProcess as a macro, so this member is really named CreateProcessA or
    // CreateProcessW. The slot is unaffected, but declarations, overrides and calls must be
    // compiled with the same UNICODE setting to agree on the name.
    virtual HRESULT STDMETHODCALLTYPE CreateProcess(LPCWSTR applicationName, LPWSTR commandLine, void* processAttributes,
                                                    void* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                                                    void* environment, LPCWSTR currentDirectory, void* startupInfo,
                                                    void* processInformation, int debuggingFlags,
                                                    ICorDebugProcess** process) = 0;
    // With win32Attach FALSE the attach is managed-only. TRUE makes the caller the native debugger
    // as well, which needs an unmanaged handler and fails where another native debugger is
    // attached.
    virtual HRESULT STDMETHODCALLTYPE DebugActiveProcess(DWORD processId, BOOL win32Attach,
                                                         ICorDebugProcess** process) = 0;
};

// Base of both the process and the app domain. Its ten methods fill slots 3 to 12, so the first
// method of either derived interface sits in slot 13; a change here shifts both.
struct ICorDebugController : IUnknown {
    // Stops are counted: a process stopped twice needs two Continue calls before it runs again. As
    // the parameter name says, the timeout has no effect.
    virtual HRESULT STDMETHODCALLTYPE Stop(DWORD timeoutIgnored) = 0;
    // A managed callback leaves the process stopped until this is called. FALSE is the value for
    // managed and in-band events; TRUE belongs to out-of-band native events.
    virtual HRESULT STDMETHODCALLTYPE Continue(BOOL outOfBand) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsRunning(BOOL* running) = 0;
    // A null thread asks about the whole process. Events can still be queued after a Stop, and
    // they have to be drained with Continue before a detach.
    virtual HRESULT STDMETHODCALLTYPE HasQueuedCallbacks(ICorDebugThread* thread, BOOL* queued) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumerateThreads(void** threads) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetAllThreadsDebugState(CorDebugThreadState state,
                                                              ICorDebugThread* exceptThis) = 0;
    // Needs a stopped process with no callbacks waiting. The target then runs on without a
    // debugger, whereas Terminate ends it with the given exit code.
    virtual HRESULT STDMETHODCALLTYPE Detach() = 0;
    virtual HRESULT STDMETHODCALLTYPE Terminate(UINT exitCode) = 0;
    virtual HRESULT STDMETHODCALLTYPE CanCommitChanges(ULONG count, void* snapshots, void** error) = 0;
    virtual HRESULT STDMETHODCALLTYPE CommitChanges(ULONG count, void* snapshots, void** error) = 0;
};

struct ICorDebugProcess : ICorDebugController {
    virtual HRESULT STDMETHODCALLTYPE GetID(DWORD* id) = 0;
    // The handle belongs to the debugging interface, so a caller does not close it and duplicates
    // it if it must outlive the object.
    virtual HRESULT STDMETHODCALLTYPE GetHandle(HPROCESS* handle) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetThread(DWORD threadId, ICorDebugThread** thread) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumerateObjects(void** objects) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsTransitionStub(CORDB_ADDRESS address, BOOL* stub) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsOSSuspended(DWORD threadId, BOOL* suspended) = 0;
    // The buffer holds a CONTEXT whose ContextFlags the caller fills in first, since the flags
    // select the registers to return. The size is in bytes and must fit the target's architecture.
    virtual HRESULT STDMETHODCALLTYPE GetThreadContext(DWORD threadId, ULONG32 size, BYTE context[]) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetThreadContext(DWORD threadId, ULONG32 size, BYTE context[]) = 0;
    // Addresses are 64 bits wide whatever the target, while the size is a DWORD, so one call
    // covers less than 4 GB. The bytes actually copied come back in `read` and have to be compared
    // with the size asked for.
    virtual HRESULT STDMETHODCALLTYPE ReadMemory(CORDB_ADDRESS address, DWORD size, BYTE buffer[], SIZE_T* read) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteMemory(CORDB_ADDRESS address, DWORD size, BYTE buffer[],
                                                  SIZE_T* written) = 0;
    virtual HRESULT STDMETHODCALLTYPE ClearCurrentException(DWORD threadId) = 0;
};

// App domains share the controller methods, but stopping or continuing one affects the process as
// a whole.
struct ICorDebugAppDomain : ICorDebugController {
    virtual HRESULT STDMETHODCALLTYPE GetProcess(ICorDebugProcess** process) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumerateAssemblies(void** assemblies) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetModuleFromMetaDataInterface(IUnknown* metadata, ICorDebugModule** module) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumerateBreakpoints(void** breakpoints) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumerateSteppers(void** steppers) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsAttached(BOOL* attached) = 0;
    // The size counts characters, not bytes, and `length` receives the number needed, so a caller
    // can ask first and allocate afterwards.
    virtual HRESULT STDMETHODCALLTYPE GetName(ULONG32 size, ULONG32* length, WCHAR name[]) = 0;
    // GetObject is a macro in the Windows headers too, so the rule given for
    // ICorDebug::CreateProcess applies: same slot, but a name that depends on UNICODE.
    virtual HRESULT STDMETHODCALLTYPE GetObject(ICorDebugValue** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE Attach() = 0;
};

// Register access for one frame or thread. The masks carry one bit per register number.
struct ICorDebugRegisterSet : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetRegistersAvailable(ULONG64* available) = 0;
    // The values come back packed in register order, not indexed by register number: a mask of 0x5
    // selects registers 0 and 2 and fills registers[0] and registers[1]. `count` must cover the
    // bits set in the mask.
    virtual HRESULT STDMETHODCALLTYPE GetRegisters(ULONG64 mask, ULONG32 count, CORDB_REGISTER registers[]) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetRegisters(ULONG64 mask, ULONG32 count, CORDB_REGISTER registers[]) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetThreadContext(ULONG32 size, BYTE context[]) = 0;
};

// Interface pointers returned through out parameters, here and in the other interfaces, carry a
// reference that the caller releases; ComRef::put suits them. Pointers received as callback
// arguments are borrowed and need an AddRef to be kept.
struct ICorDebugThread : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetProcess(ICorDebugProcess** process) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetID(DWORD* threadId) = 0;
    // Owned by the debugging interface like the process handle, so it is not the caller's to
    // close.
    virtual HRESULT STDMETHODCALLTYPE GetHandle(HTHREAD* handle) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAppDomain(ICorDebugAppDomain** appDomain) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDebugState(CorDebugThreadState state) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDebugState(CorDebugThreadState* state) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUserState(CorDebugUserState* state) = 0;
    // Yields the exception as a reference value. To reach the object, query for
    // ICorDebugReferenceValue, dereference it, and query the result for ICorDebugObjectValue. The
    // value is good while the process stays stopped.
    virtual HRESULT STDMETHODCALLTYPE GetCurrentException(ICorDebugValue** exception) = 0;
    virtual HRESULT STDMETHODCALLTYPE ClearCurrentException() = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateStepper(ICorDebugStepper** stepper) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumerateChains(void** chains) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetActiveChain(void** chain) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetActiveFrame(ICorDebugFrame** frame) = 0;
    // In slot 16, after thirteen methods of this interface and three of IUnknown, which is why the
    // earlier ones are declared even where they are not called.
    virtual HRESULT STDMETHODCALLTYPE GetRegisterSet(ICorDebugRegisterSet** registers) = 0;
};

// Common base of the value kinds. It describes a value but does not read its content; that takes a
// query for one of the derived interfaces.
struct ICorDebugValue : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetType(CorElementType* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSize(ULONG32* size) = 0;
    // Address in the target process, so it is read with ReadMemory and not through a local
    // pointer. It is 0 for a value without a memory address, such as one held in a register.
    virtual HRESULT STDMETHODCALLTYPE GetAddress(CORDB_ADDRESS* address) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateBreakpoint(void** breakpoint) = 0;
};

// Derives from IUnknown rather than ICorDebugValue, so it is reached by QueryInterface and the
// ICorDebugValue methods cannot be called through it.
struct ICorDebugValue2 : IUnknown {
    // Gives the runtime type with its generic arguments, which a class token alone cannot express.
    // It is the starting point for a walk up the base types.
    virtual HRESULT STDMETHODCALLTYPE GetExactType(ICorDebugType** type) = 0;
};

struct ICorDebugReferenceValue : ICorDebugValue {
    // Checked before Dereference, which fails on a null reference.
    virtual HRESULT STDMETHODCALLTYPE IsNull(BOOL* isNull) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetValue(CORDB_ADDRESS* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetValue(CORDB_ADDRESS value) = 0;
    virtual HRESULT STDMETHODCALLTYPE Dereference(ICorDebugValue** value) = 0;
};

// An object on the managed heap. The garbage collector may move or free it once the process runs,
// so the value has to be fetched again after a Continue.
struct ICorDebugHeapValue : ICorDebugValue {
    virtual HRESULT STDMETHODCALLTYPE IsValid(BOOL* valid) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateRelocBreakpoint(void** breakpoint) = 0;
};

struct ICorDebugObjectValue : ICorDebugValue {
    virtual HRESULT STDMETHODCALLTYPE GetClass(ICorDebugClass** klass) = 0;
    // The class must be the one that declares the field, which may be a base of the object's own
    // class. Field tokens have meaning only inside one module, so a token paired with the wrong
    // class can name a different field.
    virtual HRESULT STDMETHODCALLTYPE GetFieldValue(ICorDebugClass* klass, mdFieldDef field,
                                                    ICorDebugValue** value) = 0;
};

struct ICorDebugStringValue : ICorDebugHeapValue {
    // Counts UTF-16 units without a terminator: a text of 5 characters needs a buffer of 6 to come
    // back terminated from GetString.
    virtual HRESULT STDMETHODCALLTYPE GetLength(ULONG32* length) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetString(ULONG32 size, ULONG32* length, WCHAR text[]) = 0;
};

// A type with its generic arguments filled in, in contrast to ICorDebugClass, which stands for the
// bare definition.
struct ICorDebugType : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetType(CorElementType* type) = 0;
    // Meaningful for class and value types; GetType should be consulted first, since arrays and
    // primitive types are described differently.
    virtual HRESULT STDMETHODCALLTYPE GetClass(ICorDebugClass** klass) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumerateTypeParameters(void** parameters) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFirstTypeParameter(ICorDebugType** parameter) = 0;
    // Repeated calls climb towards System.Object. That type has no base, so a loop must stop on a
    // null result as well as on a failure.
    virtual HRESULT STDMETHODCALLTYPE GetBase(ICorDebugType** base) = 0;
};

struct ICorDebugClass : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetModule(ICorDebugModule** module) = 0;
    // The token is unique within its module only, so it is used together with GetModule: the same
    // number in two modules names two unrelated types.
    virtual HRESULT STDMETHODCALLTYPE GetToken(mdTypeDef* token) = 0;
};

struct ICorDebugClass2 : IUnknown {
    // A class that is not generic is passed with a count of 0. The element type says whether the
    // definition is a class or a value type and has to match it.
    virtual HRESULT STDMETHODCALLTYPE GetParameterizedType(CorElementType type, ULONG32 typeArgCount,
                                                           ICorDebugType* typeArgs[], ICorDebugType** result) = 0;
};

struct ICorDebugModule : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetProcess(ICorDebugProcess** process) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBaseAddress(CORDB_ADDRESS* address) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAssembly(ICorDebugAssembly** assembly) = 0;
    // Size and length are in characters, and the terminator takes one of them.
    virtual HRESULT STDMETHODCALLTYPE GetName(ULONG32 size, ULONG32* length, WCHAR name[]) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnableJITDebugging(BOOL track, BOOL allowOptimizations) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnableClassLoadCallbacks(BOOL enable) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFunctionFromToken(mdMethodDef method, ICorDebugFunction** function) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFunctionFromRVA(CORDB_ADDRESS rva, ICorDebugFunction** function) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetClassFromToken(mdTypeDef type, ICorDebugClass** klass) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateBreakpoint(void** breakpoint) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetEditAndContinueSnapshot(void** snapshot) = 0;
    // Returns the interface named by `iid` although the parameter is typed IUnknown. With
    // IID_IMetaDataImport the pointer can be used as IMetaDataImport, which turns the tokens of
    // this module into names.
    virtual HRESULT STDMETHODCALLTYPE GetMetaDataInterface(REFIID iid, IUnknown** metadata) = 0;
};

// Reads type, method and field names from a module's metadata. Tokens given to it must come from
// the same module. FindField is slot 28, so the 25 methods ahead of it have to keep their places
// even if nothing calls them.
struct IMetaDataImport : IUnknown {
    // Releases an enumeration and returns void, unlike its neighbours. The handle starts as null,
    // the first Enum call creates it, and later calls continue from it, so it must be closed once
    // the loop ends, early exits included.
    virtual void STDMETHODCALLTYPE CloseEnum(HCORENUM e) = 0;
    virtual HRESULT STDMETHODCALLTYPE CountEnum(HCORENUM e, ULONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE ResetEnum(HCORENUM e, ULONG position) = 0;
    // Fetches up to `max` tokens per call and reports the number delivered in `count`. A caller
    // loops until nothing more is delivered; a full array does not mean that the end was reached.
    virtual HRESULT STDMETHODCALLTYPE EnumTypeDefs(HCORENUM* e, mdTypeDef* typeDefs, ULONG max, ULONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumInterfaceImpls(HCORENUM* e, mdTypeDef td, mdToken* impls, ULONG max,
                                                         ULONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumTypeRefs(HCORENUM* e, mdToken* typeRefs, ULONG max, ULONG* count) = 0;
    // The name includes the namespace. A nested type is looked up by its simple name with the
    // enclosing type's token, a top-level type with a nil token.
    virtual HRESULT STDMETHODCALLTYPE FindTypeDefByName(LPCWSTR name, mdToken enclosing, mdTypeDef* td) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetScopeProps(LPWSTR name, ULONG size, ULONG* length, GUID* mvid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetModuleFromScope(mdToken* module) = 0;
    // `extends` can hold a TypeDef or a TypeRef token. A TypeRef points outside this module, so
    // climbing to such a base needs GetTypeRefProps or another module's metadata.
    virtual HRESULT STDMETHODCALLTYPE GetTypeDefProps(mdTypeDef td, LPWSTR name, ULONG size, ULONG* length,
                                                      DWORD* flags, mdToken* extends) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInterfaceImplProps(mdToken impl, mdTypeDef* klass, mdToken* iface) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeRefProps(mdToken tr, mdToken* scope, LPWSTR name, ULONG size,
                                                      ULONG* length) = 0;
    virtual HRESULT STDMETHODCALLTYPE ResolveTypeRef(mdToken tr, REFIID iid, IUnknown** scope, mdTypeDef* td) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumMembers(HCORENUM* e, mdTypeDef cl, mdToken* members, ULONG max,
                                                  ULONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumMembersWithName(HCORENUM* e, mdTypeDef cl, LPCWSTR name, mdToken* members,
                                                          ULONG max, ULONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumMethods(HCORENUM* e, mdTypeDef cl, mdMethodDef* methods, ULONG max,
                                                  ULONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumMethodsWithName(HCORENUM* e, mdTypeDef cl, LPCWSTR name,
                                                          mdMethodDef* methods, ULONG max, ULONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumFields(HCORENUM* e, mdTypeDef cl, mdFieldDef* fields, ULONG max,
                                                 ULONG* count) = 0;
    // Looks in the given type alone; fields declared by a base type are found through that type's
    // own token.
    virtual HRESULT STDMETHODCALLTYPE EnumFieldsWithName(HCORENUM* e, mdTypeDef cl, LPCWSTR name, mdFieldDef* fields,
                                                         ULONG max, ULONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumParams(HCORENUM* e, mdMethodDef md, mdToken* params, ULONG max,
                                                 ULONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumMemberRefs(HCORENUM* e, mdToken parent, mdToken* refs, ULONG max,
                                                     ULONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumMethodImpls(HCORENUM* e, mdTypeDef td, mdToken* bodies, mdToken* decls,
                                                      ULONG max, ULONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumPermissionSets(HCORENUM* e, mdToken tk, DWORD actions, mdToken* sets,
                                                         ULONG max, ULONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindMember(mdTypeDef td, LPCWSTR name, PCCOR_SIGNATURE signature,
                                                 ULONG signatureBytes, mdToken* member) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindMethod(mdTypeDef td, LPCWSTR name, PCCOR_SIGNATURE signature,
                                                 ULONG signatureBytes, mdMethodDef* method) = 0;
    // The signature narrows the search, and a null signature with 0 bytes leaves the name to
    // decide. Inherited fields are not considered.
    virtual HRESULT STDMETHODCALLTYPE FindField(mdTypeDef td, LPCWSTR name, PCCOR_SIGNATURE signature,
                                                ULONG signatureBytes, mdFieldDef* field) = 0;
};

// Implemented by the debugger and called by the debugging library. The target stays stopped after
// a callback until Continue is called on the controller, so a method that returns without
// arranging that leaves the target frozen. An implementation must provide all 26 methods,
// including those for events it does not care about.
struct ICorDebugManagedCallback : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Breakpoint(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                                 ICorDebugBreakpoint* breakpoint) = 0;
    virtual HRESULT STDMETHODCALLTYPE StepComplete(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                                   ICorDebugStepper* stepper, CorDebugStepReason reason) = 0;
    virtual HRESULT STDMETHODCALLTYPE Break(ICorDebugAppDomain* appDomain, ICorDebugThread* thread) = 0;
    // The older exception event, telling first chance from unhandled by one flag. The four-stage
    // event in ICorDebugManagedCallback2 has the same name but other parameters, so a class
    // implementing both overrides two overloads and may be told of one exception through both.
    virtual HRESULT STDMETHODCALLTYPE Exception(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                                BOOL unhandled) = 0;
    virtual HRESULT STDMETHODCALLTYPE EvalComplete(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                                   ICorDebugEval* eval) = 0;
    virtual HRESULT STDMETHODCALLTYPE EvalException(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                                    ICorDebugEval* eval) = 0;
    // Arrives for an attach as well as for a launch, and comes before the other events of that
    // process.
    virtual HRESULT STDMETHODCALLTYPE CreateProcess(ICorDebugProcess* process) = 0;
    // May arrive at any moment, also while a detach is being prepared. Calls on the process can
    // fail afterwards, which is what CORDBG_E_PROCESS_TERMINATED reports.
    virtual HRESULT STDMETHODCALLTYPE ExitProcess(ICorDebugProcess* process) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateThread(ICorDebugAppDomain* appDomain, ICorDebugThread* thread) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExitThread(ICorDebugAppDomain* appDomain, ICorDebugThread* thread) = 0;
    virtual HRESULT STDMETHODCALLTYPE LoadModule(ICorDebugAppDomain* appDomain, ICorDebugModule* module) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnloadModule(ICorDebugAppDomain* appDomain, ICorDebugModule* module) = 0;
    virtual HRESULT STDMETHODCALLTYPE LoadClass(ICorDebugAppDomain* appDomain, ICorDebugClass* klass) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnloadClass(ICorDebugAppDomain* appDomain, ICorDebugClass* klass) = 0;
    virtual HRESULT STDMETHODCALLTYPE DebuggerError(ICorDebugProcess* process, HRESULT errorHr, DWORD errorCode) = 0;
    virtual HRESULT STDMETHODCALLTYPE LogMessage(ICorDebugAppDomain* appDomain, ICorDebugThread* thread, LONG level,
                                                 WCHAR* switchName, WCHAR* message) = 0;
    virtual HRESULT STDMETHODCALLTYPE LogSwitch(ICorDebugAppDomain* appDomain, ICorDebugThread* thread, LONG level,
                                                ULONG reason, WCHAR* switchName, WCHAR* parentName) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateAppDomain(ICorDebugProcess* process, ICorDebugAppDomain* appDomain) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExitAppDomain(ICorDebugProcess* process, ICorDebugAppDomain* appDomain) = 0;
    virtual HRESULT STDMETHODCALLTYPE LoadAssembly(ICorDebugAppDomain* appDomain, ICorDebugAssembly* assembly) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnloadAssembly(ICorDebugAppDomain* appDomain, ICorDebugAssembly* assembly) = 0;
    // The result carries meaning here: S_OK says that the debugger handled the Ctrl+C, S_FALSE
    // that it did not.
    virtual HRESULT STDMETHODCALLTYPE ControlCTrap(ICorDebugProcess* process) = 0;
    virtual HRESULT STDMETHODCALLTYPE NameChange(ICorDebugAppDomain* appDomain, ICorDebugThread* thread) = 0;
    // The stream parameter is the reason why objidl.h is included.
    virtual HRESULT STDMETHODCALLTYPE UpdateModuleSymbols(ICorDebugAppDomain* appDomain, ICorDebugModule* module,
                                                          IStream* symbols) = 0;
    virtual HRESULT STDMETHODCALLTYPE EditAndContinueRemap(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                                           ICorDebugFunction* function, BOOL accurate) = 0;
    virtual HRESULT STDMETHODCALLTYPE BreakpointSetError(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                                         ICorDebugBreakpoint* breakpoint, DWORD error) = 0;
};

// Additional events of the 2.0 debugging level. The rules of the first callback interface hold
// here too: borrowed arguments, and a stopped target until Continue.
struct ICorDebugManagedCallback2 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE FunctionRemapOpportunity(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                                               ICorDebugFunction* oldFunction,
                                                               ICorDebugFunction* newFunction,
                                                               ULONG32 oldIlOffset) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateConnection(ICorDebugProcess* process, CONNID connection,
                                                       WCHAR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE ChangeConnection(ICorDebugProcess* process, CONNID connection) = 0;
    virtual HRESULT STDMETHODCALLTYPE DestroyConnection(ICorDebugProcess* process, CONNID connection) = 0;
    // `eventType` takes the DEBUG_EXCEPTION_ values above. The frame can be null for some stages,
    // so it has to be tested before use.
    virtual HRESULT STDMETHODCALLTYPE Exception(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                                ICorDebugFrame* frame, ULONG32 offset,
                                                CorDebugExceptionCallbackType eventType, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExceptionUnwind(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                                      CorDebugExceptionUnwindCallbackType eventType,
                                                      DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE FunctionRemapComplete(ICorDebugAppDomain* appDomain, ICorDebugThread* thread,
                                                            ICorDebugFunction* function) = 0;
    virtual HRESULT STDMETHODCALLTYPE MDANotification(ICorDebugController* controller, ICorDebugThread* thread,
                                                      ICorDebugMDA* mda) = 0;
};

// Used when the attach was made with win32Attach TRUE; a managed-only attach does not deliver
// native events.
struct ICorDebugUnmanagedCallback : IUnknown {
    // The flag has to be handed back in the matching call: an out-of-band event is resumed with
    // Continue(TRUE), an in-band one with Continue(FALSE).
    virtual HRESULT STDMETHODCALLTYPE DebugEvent(LPDEBUG_EVENT event, BOOL outOfBand) = 0;
};

struct ICLRRuntimeInfo : IUnknown {
    // `chars` works in both directions: the buffer's capacity on entry, the length including the
    // terminator on return. It must be set again before the variable is reused for another call.
    virtual HRESULT STDMETHODCALLTYPE GetVersionString(LPWSTR buffer, DWORD* chars) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRuntimeDirectory(LPWSTR buffer, DWORD* chars) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsLoaded(HANDLE process, BOOL* loaded) = 0;
    virtual HRESULT STDMETHODCALLTYPE LoadErrorString(UINT id, LPWSTR buffer, DWORD* chars, LONG locale) = 0;
    // Another name that windows.h turns into an A or W form; the slot stays the same.
    virtual HRESULT STDMETHODCALLTYPE LoadLibrary(LPCWSTR name, HMODULE* module) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProcAddress(LPCSTR name, LPVOID* address) = 0;
    // Returns an interface bound to this runtime version, which matters in a process where two
    // desktop runtimes can be loaded side by side.
    virtual HRESULT STDMETHODCALLTYPE GetInterface(REFCLSID clsid, REFIID iid, LPVOID* object) = 0;
};

// Entry to the desktop runtimes from version 4 on, obtained through CLRCreateInstance. CoreCLR is
// not listed here; it is found through the dbgshim exports.
struct ICLRMetaHost : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetRuntime(LPCWSTR version, REFIID iid, LPVOID* runtime) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVersionFromFile(LPCWSTR path, LPWSTR buffer, DWORD* chars) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumerateInstalledRuntimes(IEnumUnknown** runtimes) = 0;
    // The elements are plain IUnknown references, so each is queried for ICLRRuntimeInfo and
    // released. The process handle needs rights to query the target and read its memory.
    virtual HRESULT STDMETHODCALLTYPE EnumerateLoadedRuntimes(HANDLE process, IEnumUnknown** runtimes) = 0;
};

// --- shim exports -----------------------------------------------------------

// "MSCorEE.dll", the desktop runtime's shim.
using CLRCreateInstanceFn = HRESULT(STDAPICALLTYPE*)(REFCLSID clsid, REFIID iid, LPVOID* object);
using GetVersionFromProcessFn = HRESULT(STDAPICALLTYPE*)(HANDLE process, LPWSTR version, DWORD chars,
                                                         DWORD* length);
using DesktopCreateDebuggingInterfaceFn = HRESULT(STDAPICALLTYPE*)(int debuggerVersion, LPCWSTR version,
                                                                   IUnknown** cordebug);

// "dbgshim.dll", the CoreCLR debugging shim.
using EnumerateCLRsFn = HRESULT(STDAPICALLTYPE*)(DWORD processId, HANDLE** handles, LPWSTR** paths,
                                                 DWORD* count);
using CloseCLREnumerationFn = HRESULT(STDAPICALLTYPE*)(HANDLE* handles, LPWSTR* paths, DWORD count);
using CreateVersionStringFromModuleFn = HRESULT(STDAPICALLTYPE*)(DWORD processId, LPCWSTR module, LPWSTR version,
                                                                 DWORD chars, DWORD* length);
using CoreClrCreateDebuggingInterfaceFn = HRESULT(STDAPICALLTYPE*)(LPCWSTR version, IUnknown** cordebug);
