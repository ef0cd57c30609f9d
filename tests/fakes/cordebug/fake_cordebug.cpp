// The stand-in managed debugging interface: see fake_cordebug.h.
#include "fake_cordebug.h"

#include <psapi.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "fake_runtime_channel.h"
#include "fake_unknown.h"

namespace {

// Type tokens are positions in the hierarchy counted from here: the name at index 2 has token
// 0x02000003. The classes below turn an index into a token and back by this one rule.
constexpr mdTypeDef kFirstTypeToken = 0x02000001;
constexpr mdFieldDef kMessageField = 0x04000001;
constexpr HRESULT kRecordNotFound = static_cast<HRESULT>(0x80131130);

// Reads through an unsigned conversion, so that "80070005" keeps its top bit and becomes a failure
// code. Text without a hex number, the empty text included, gives 0, which is S_OK.
HRESULT ParseHex(const std::wstring& text) {
    return static_cast<HRESULT>(wcstoul(text.c_str(), nullptr, 16));
}

// The type chain of an exception: its own type first, System.Object last.
using Hierarchy = std::shared_ptr<const std::vector<std::wstring>>;

// "My.Error" that inherits gives My.Error, System.SystemException, System.Exception,
// System.Object. Without the flag it gives My.Error, System.Object, and then no type in the chain
// has the message field.
Hierarchy MakeHierarchy(const FakeExceptionSpec& spec) {
    auto names = std::make_shared<std::vector<std::wstring>>();
    names->push_back(spec.Type);
    // System.Exception itself goes straight to System.Object; otherwise it would be listed again
    // as its own base.
    if (spec.InheritsSystemException && spec.Type != L"System.Exception") {
        names->push_back(L"System.SystemException");
        names->push_back(L"System.Exception");
    }
    names->push_back(L"System.Object");
    return names;
}

// Answers type names, base links and the message field from the shared chain, with no real
// metadata behind it. The destructor is private, so the object can live only on the heap and ends
// through its own reference counting.
class FakeMetaData : public IMetaDataImport {
public:
    explicit FakeMetaData(Hierarchy names) : names_(std::move(names)) {}
    FAKE_IUNKNOWN
    void* Find(REFIID iid) {
        // The conditional operator binds weaker than ||, so either id gives the object and any
        // other id gives null.
        return IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IMetaDataImport) ? this : nullptr;
    }
    void STDMETHODCALLTYPE CloseEnum(HCORENUM) override {}
    FAKE_NOTIMPL(CountEnum, HCORENUM, ULONG*)
    FAKE_NOTIMPL(ResetEnum, HCORENUM, ULONG)
    FAKE_NOTIMPL(EnumTypeDefs, HCORENUM*, mdTypeDef*, ULONG, ULONG*)
    FAKE_NOTIMPL(EnumInterfaceImpls, HCORENUM*, mdTypeDef, mdToken*, ULONG, ULONG*)
    FAKE_NOTIMPL(EnumTypeRefs, HCORENUM*, mdToken*, ULONG, ULONG*)
    FAKE_NOTIMPL(FindTypeDefByName, LPCWSTR, mdToken, mdTypeDef*)
    FAKE_NOTIMPL(GetScopeProps, LPWSTR, ULONG, ULONG*, GUID*)
    FAKE_NOTIMPL(GetModuleFromScope, mdToken*)
    HRESULT STDMETHODCALLTYPE GetTypeDefProps(mdTypeDef td, LPWSTR name, ULONG size, ULONG* length, DWORD* flags,
                                              mdToken* extends) override {
        const size_t index = td - kFirstTypeToken;
        // Tokens below the first one are refused as well as those past the end, because the
        // subtraction above wraps for them.
        if (td < kFirstTypeToken || index >= names_->size()) return kRecordNotFound;
        const std::wstring& text = (*names_)[index];
        // A short buffer gets a cut name and still S_OK: size 4 turns "System.Object" into "Sys",
        // while the length reported is the full 14 with the terminator. A caller finds the cut by
        // comparing the length with its size.
        if (name != nullptr && size > 0) {
            wcsncpy(name, text.c_str(), size - 1);
            // wcsncpy writes no terminator when the text fills the space it was given.
            name[size - 1] = L'\0';
        }
        if (length) *length = static_cast<ULONG>(text.size() + 1);
        if (flags) *flags = 0;
        // The base is the next token in the chain, and 0 ends it: with four names, 0x02000003
        // extends 0x02000004, and 0x02000004 extends nothing.
        if (extends) *extends = index + 1 < names_->size() ? td + 1 : 0;
        return S_OK;
    }
    FAKE_NOTIMPL(GetInterfaceImplProps, mdToken, mdTypeDef*, mdToken*)
    FAKE_NOTIMPL(GetTypeRefProps, mdToken, mdToken*, LPWSTR, ULONG, ULONG*)
    FAKE_NOTIMPL(ResolveTypeRef, mdToken, REFIID, IUnknown**, mdTypeDef*)
    FAKE_NOTIMPL(EnumMembers, HCORENUM*, mdTypeDef, mdToken*, ULONG, ULONG*)
    FAKE_NOTIMPL(EnumMembersWithName, HCORENUM*, mdTypeDef, LPCWSTR, mdToken*, ULONG, ULONG*)
    FAKE_NOTIMPL(EnumMethods, HCORENUM*, mdTypeDef, mdMethodDef*, ULONG, ULONG*)
    FAKE_NOTIMPL(EnumMethodsWithName, HCORENUM*, mdTypeDef, LPCWSTR, mdMethodDef*, ULONG, ULONG*)
    FAKE_NOTIMPL(EnumFields, HCORENUM*, mdTypeDef, mdFieldDef*, ULONG, ULONG*)
    FAKE_NOTIMPL(EnumFieldsWithName, HCORENUM*, mdTypeDef, LPCWSTR, mdFieldDef*, ULONG, ULONG*)
    FAKE_NOTIMPL(EnumParams, HCORENUM*, mdMethodDef, mdToken*, ULONG, ULONG*)
    FAKE_NOTIMPL(EnumMemberRefs, HCORENUM*, mdToken, mdToken*, ULONG, ULONG*)
    FAKE_NOTIMPL(EnumMethodImpls, HCORENUM*, mdTypeDef, mdToken*, mdToken*, ULONG, ULONG*)
    FAKE_NOTIMPL(EnumPermissionSets, HCORENUM*, mdToken, DWORD, mdToken*, ULONG, ULONG*)
    FAKE_NOTIMPL(FindMember, mdTypeDef, LPCWSTR, PCCOR_SIGNATURE, ULONG, mdToken*)
    FAKE_NOTIMPL(FindMethod, mdTypeDef, LPCWSTR, PCCOR_SIGNATURE, ULONG, mdMethodDef*)
    HRESULT STDMETHODCALLTYPE FindField(mdTypeDef td, LPCWSTR name, PCCOR_SIGNATURE, ULONG,
                                        mdFieldDef* field) override {
        const size_t index = td - kFirstTypeToken;
        // The field belongs to System.Exception alone, not to the types derived from it. A caller
        // must walk up the chain to that type before it asks; FakeObject::GetFieldValue keeps the
        // same rule.
        if (td < kFirstTypeToken || index >= names_->size() || (*names_)[index] != L"System.Exception" ||
            name == nullptr || wcscmp(name, L"_message") != 0) {
            return kRecordNotFound;
        }
        *field = kMessageField;
        return S_OK;
    }

private:
    virtual ~FakeMetaData() = default;
    Hierarchy names_;
};

// Carries the chain from a class to its metadata. Each request makes a new object, but all of them
// share one list of names, so tokens stay valid from one to the next.
class FakeModule : public ICorDebugModule {
public:
    explicit FakeModule(Hierarchy names) : names_(std::move(names)) {}
    FAKE_IUNKNOWN
    void* Find(REFIID iid) {
        return IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICorDebugModule) ? this : nullptr;
    }
    FAKE_NOTIMPL(GetProcess, ICorDebugProcess**)
    FAKE_NOTIMPL(GetBaseAddress, CORDB_ADDRESS*)
    FAKE_NOTIMPL(GetAssembly, ICorDebugAssembly**)
    FAKE_NOTIMPL(GetName, ULONG32, ULONG32*, WCHAR*)
    FAKE_NOTIMPL(EnableJITDebugging, BOOL, BOOL)
    FAKE_NOTIMPL(EnableClassLoadCallbacks, BOOL)
    FAKE_NOTIMPL(GetFunctionFromToken, mdMethodDef, ICorDebugFunction**)
    FAKE_NOTIMPL(GetFunctionFromRVA, CORDB_ADDRESS, ICorDebugFunction**)
    FAKE_NOTIMPL(GetClassFromToken, mdTypeDef, ICorDebugClass**)
    FAKE_NOTIMPL(CreateBreakpoint, void**)
    FAKE_NOTIMPL(GetEditAndContinueSnapshot, void**)
    HRESULT STDMETHODCALLTYPE GetMetaDataInterface(REFIID iid, IUnknown** metadata) override {
        // The output pointer is left untouched on this path, so the caller must go by the result.
        if (!IsEqualIID(iid, IID_IMetaDataImport)) return E_NOINTERFACE;
        *metadata = new FakeMetaData(names_);
        return S_OK;
    }

private:
    virtual ~FakeModule() = default;
    Hierarchy names_;
};

class FakeType;

// One position in the type chain, seen as a class. The token follows from the index, and
// GetParameterizedType gives the type at the same position, from which the walk to the base types
// goes on.
class FakeClass : public ICorDebugClass, public ICorDebugClass2 {
public:
    FakeClass(Hierarchy names, size_t index) : names_(std::move(names)), index_(index) {}
    FAKE_IUNKNOWN
    void* Find(REFIID iid) {
        // Both interfaces have an IUnknown of their own, so the casts pick the matching one.
        // IUnknown is answered from the ICorDebugClass side each time, which keeps the COM
        // identity of the object a single pointer.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICorDebugClass)) {
            return static_cast<ICorDebugClass*>(this);
        }
        if (IsEqualIID(iid, IID_ICorDebugClass2)) return static_cast<ICorDebugClass2*>(this);
        return nullptr;
    }
    HRESULT STDMETHODCALLTYPE GetModule(ICorDebugModule** module) override {
        *module = new FakeModule(names_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetToken(mdTypeDef* token) override {
        *token = static_cast<mdTypeDef>(kFirstTypeToken + index_);
        return S_OK;
    }
    // Defined after FakeType, which is still incomplete at this point.
    HRESULT STDMETHODCALLTYPE GetParameterizedType(CorElementType type, ULONG32 count, ICorDebugType**,
                                                   ICorDebugType** result) override;
    // Not part of the COM interface: FakeObject reads the position and the names here to check
    // which class a field is asked of.
    size_t Index() const { return index_; }
    const Hierarchy& Names() const { return names_; }

private:
    virtual ~FakeClass() = default;
    Hierarchy names_;
    size_t index_;
};

// One position in the type chain, seen as a type. GetBase steps one index further with a new
// object, so a caller must release each step of the walk.
class FakeType : public ICorDebugType {
public:
    FakeType(Hierarchy names, size_t index) : names_(std::move(names)), index_(index) {}
    FAKE_IUNKNOWN
    void* Find(REFIID iid) {
        return IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICorDebugType) ? this : nullptr;
    }
    HRESULT STDMETHODCALLTYPE GetType(CorElementType* type) override {
        *type = ELEMENT_TYPE_CLASS;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetClass(ICorDebugClass** klass) override {
        *klass = new FakeClass(names_, index_);
        return S_OK;
    }
    FAKE_NOTIMPL(EnumerateTypeParameters, void**)
    FAKE_NOTIMPL(GetFirstTypeParameter, ICorDebugType**)
    HRESULT STDMETHODCALLTYPE GetBase(ICorDebugType** base) override {
        *base = index_ + 1 < names_->size() ? new FakeType(names_, index_ + 1) : nullptr;
        // The last type gives a null base together with S_OK: a walk has to end on the null
        // pointer, not on a failure code.
        return S_OK;
    }

private:
    virtual ~FakeType() = default;
    Hierarchy names_;
    size_t index_;
};

HRESULT FakeClass::GetParameterizedType(CorElementType type, ULONG32 count, ICorDebugType**,
                                        ICorDebugType** result) {
    // The types here have no generic arguments, so a plain class with none is the one accepted
    // form.
    if (type != ELEMENT_TYPE_CLASS || count != 0) return E_INVALIDARG;
    *result = new FakeType(names_, index_);
    return S_OK;
}

// The members every value has.
#define FAKE_VALUE_BASICS                                         \
    HRESULT STDMETHODCALLTYPE GetType(CorElementType* type) override { \
        *type = elementType_;                                     \
        return S_OK;                                              \
    }                                                             \
    FAKE_NOTIMPL(GetSize, ULONG32*)                               \
    FAKE_NOTIMPL(GetAddress, CORDB_ADDRESS*)                      \
    FAKE_NOTIMPL(CreateBreakpoint, void**)                        \
    CorElementType elementType_ = ELEMENT_TYPE_CLASS;

class FakeString : public ICorDebugStringValue {
public:
    // Set in the body because the member comes from FAKE_VALUE_BASICS, whose initialiser makes
    // every value a class by default.
    explicit FakeString(std::wstring text) : text_(std::move(text)) { elementType_ = 0x0E; }  // ELEMENT_TYPE_STRING
    FAKE_IUNKNOWN
    FAKE_VALUE_BASICS
    void* Find(REFIID iid) {
        // The listed interfaces form one line of inheritance, so a single cast serves them all.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICorDebugValue) ||
            IsEqualIID(iid, IID_ICorDebugHeapValue) || IsEqualIID(iid, IID_ICorDebugStringValue)) {
            return static_cast<ICorDebugStringValue*>(this);
        }
        return nullptr;
    }
    FAKE_NOTIMPL(IsValid, BOOL*)
    FAKE_NOTIMPL(CreateRelocBreakpoint, void**)
    HRESULT STDMETHODCALLTYPE GetLength(ULONG32* length) override {
        *length = static_cast<ULONG32>(text_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetString(ULONG32 size, ULONG32* length, WCHAR text[]) override {
        // Copies no terminator and reports the characters copied, not those available: "abcdef"
        // read with size 4 gives "abcd" and 4. The caller must terminate the text itself and ask
        // GetLength first if it needs the whole.
        const ULONG32 count = static_cast<ULONG32>(text_.size()) < size ? static_cast<ULONG32>(text_.size()) : size;
        wmemcpy(text, text_.data(), count);
        *length = count;
        return S_OK;
    }

private:
    virtual ~FakeString() = default;
    std::wstring text_;
};

class FakeObject;

// A reference: to the exception object, or to the message string.
class FakeReference : public ICorDebugReferenceValue, public ICorDebugValue2 {
public:
    // The flag picks the role for the object's whole life: false stands for the exception itself,
    // true for its message field. Both roles share the spec, so following one to the other copies
    // nothing.
    FakeReference(std::shared_ptr<const FakeExceptionSpec> spec, bool toMessage)
        : spec_(std::move(spec)), toMessage_(toMessage) {
        // With ClassValue off, the exception reports a value type, which lets a test present a
        // thrown value that is not a class object.
        if (!toMessage_ && !spec_->ClassValue) elementType_ = 0x11;  // ELEMENT_TYPE_VALUETYPE
        if (toMessage_) elementType_ = 0x0E;
    }
    FAKE_IUNKNOWN
    FAKE_VALUE_BASICS
    void* Find(REFIID iid) {
        // As in FakeClass, two separate interface bases need explicit casts, and IUnknown is
        // answered by the first.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICorDebugValue) ||
            IsEqualIID(iid, IID_ICorDebugReferenceValue)) {
            return static_cast<ICorDebugReferenceValue*>(this);
        }
        if (IsEqualIID(iid, IID_ICorDebugValue2)) return static_cast<ICorDebugValue2*>(this);
        return nullptr;
    }
    // An exception reference is never null; a message reference is null when the spec has no
    // message. An empty message is not null: it dereferences to a string of length 0.
    HRESULT STDMETHODCALLTYPE IsNull(BOOL* isNull) override {
        *isNull = toMessage_ && !spec_->HasMessage;
        return S_OK;
    }
    FAKE_NOTIMPL(GetValue, CORDB_ADDRESS*)
    FAKE_NOTIMPL(SetValue, CORDB_ADDRESS)
    HRESULT STDMETHODCALLTYPE Dereference(ICorDebugValue** value) override;
    HRESULT STDMETHODCALLTYPE GetExactType(ICorDebugType** type) override {
        // The type chain describes the exception, so the message role has no type to give. For the
        // exception the walk starts at index 0, its own type.
        if (toMessage_) return E_NOTIMPL;
        *type = new FakeType(MakeHierarchy(*spec_), 0);
        return S_OK;
    }

private:
    virtual ~FakeReference() = default;
    // Shared ownership lets a value outlive the thread object it was read from.
    std::shared_ptr<const FakeExceptionSpec> spec_;
    bool toMessage_;
};

// The exception object behind a reference. It reports its own type as its class, yet gives the
// message only through the System.Exception class, so a reader has to find the base class first
// and pass that one in.
class FakeObject : public ICorDebugObjectValue {
public:
    explicit FakeObject(std::shared_ptr<const FakeExceptionSpec> spec)
        : spec_(std::move(spec)), names_(MakeHierarchy(*spec_)) {}
    FAKE_IUNKNOWN
    FAKE_VALUE_BASICS
    void* Find(REFIID iid) {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICorDebugValue) ||
            IsEqualIID(iid, IID_ICorDebugObjectValue)) {
            return static_cast<ICorDebugObjectValue*>(this);
        }
        return nullptr;
    }
    HRESULT STDMETHODCALLTYPE GetClass(ICorDebugClass** klass) override {
        *klass = new FakeClass(names_, 0);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFieldValue(ICorDebugClass* klass, mdFieldDef field, ICorDebugValue** value) override {
        // The cast holds only for classes made by this file, since no interface query checks the
        // origin. A null stays null and is refused by the test below before it is used.
        auto* fake = static_cast<FakeClass*>(klass);
        // The order matters: the null test comes before the names are read. For My.Error with its
        // four names, only the class at index 2 passes.
        if (klass == nullptr || field != kMessageField || (*fake->Names())[fake->Index()] != L"System.Exception") {
            return E_INVALIDARG;
        }
        *value = static_cast<ICorDebugReferenceValue*>(new FakeReference(spec_, true));
        return S_OK;
    }

private:
    virtual ~FakeObject() = default;
    std::shared_ptr<const FakeExceptionSpec> spec_;
    Hierarchy names_;
};

// Needs the complete FakeObject, hence its place here. Each call creates a new value that the
// caller must release.
HRESULT FakeReference::Dereference(ICorDebugValue** value) {
    if (toMessage_) {
        // A null message has nothing behind it; a caller is expected to ask IsNull first.
        if (!spec_->HasMessage) return E_FAIL;
        *value = new FakeString(spec_->Message);
    } else {
        *value = new FakeObject(spec_);
    }
    return S_OK;
}

// Reads the registers of a real operating system thread, found by its id at each call. The object
// holds no handle, so a thread that has ended shows up as a failed call.
class FakeRegisterSet : public ICorDebugRegisterSet {
public:
    explicit FakeRegisterSet(DWORD threadId) : threadId_(threadId) {}
    FAKE_IUNKNOWN
    void* Find(REFIID iid) {
        return IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICorDebugRegisterSet) ? this : nullptr;
    }
    FAKE_NOTIMPL(GetRegistersAvailable, ULONG64*)
    FAKE_NOTIMPL(GetRegisters, ULONG64, ULONG32, CORDB_REGISTER*)
    FAKE_NOTIMPL(SetRegisters, ULONG64, ULONG32, CORDB_REGISTER*)
    HRESULT STDMETHODCALLTYPE GetThreadContext(ULONG32 size, BYTE context[]) override {
        // The system call below writes a whole CONTEXT, so a smaller buffer would be overrun.
        if (size < sizeof(CONTEXT)) return E_INVALIDARG;
        // Thread id 0, which Run uses for the thread of the attach callbacks, cannot be opened and
        // ends here with an error.
        HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, threadId_);
        if (thread == nullptr) return HRESULT_FROM_WIN32(GetLastError());
        CONTEXT* out = reinterpret_cast<CONTEXT*>(context);
        // ContextFlags is an input: the caller must set it to choose the register groups. It is
        // kept from before the call, so the log shows what was asked for.
        const DWORD flags = out->ContextFlags;
        // The leading :: is needed, because the member function of the same name would hide the
        // system call.
        const BOOL ok = ::GetThreadContext(thread, out);
        CloseHandle(thread);
        if (!ok) return E_FAIL;
        FakeLog("context tid=%lu flags=%lx rip=%llx rsp=%llx", threadId_, flags,
                static_cast<unsigned long long>(out->Rip), static_cast<unsigned long long>(out->Rsp));
        return S_OK;
    }

private:
    virtual ~FakeRegisterSet() = default;
    DWORD threadId_;
};

}  // namespace

// --- process, app domain, thread ---

class FakeProcess : public ICorDebugProcess {
public:
    explicit FakeProcess(DWORD pid) : pid_(pid) {}
    FAKE_IUNKNOWN
    void* Find(REFIID iid) {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICorDebugController) ||
            IsEqualIID(iid, IID_ICorDebugProcess)) {
            return static_cast<ICorDebugProcess*>(this);
        }
        return nullptr;
    }
    // As the platform's Stop: a process already stopped (in a callback)
    // only counts one more stop; a running one is stopped cooperatively by
    // its runtime, which must run to answer (fake_runtime_channel.h). The
    // platform would wait for ever for a runtime that cannot run; the
    // stand-in gives up after kStopGiveUpMs and says so.
    HRESULT STDMETHODCALLTYPE Stop(DWORD timeout) override {
        // Gone is set by the delivery thread around the ExitProcess callback; from then on the
        // process can be neither stopped nor detached.
        if (Gone) return CORDBG_E_PROCESS_TERMINATED;
        // Without the two events there is no runtime to ask, and the stop is just counted. The
        // same holds for a process already stopped, whose runtime could not answer.
        if (Stops == 0 && StopRequest != nullptr && Stopped != nullptr) {
            // Reset before the request goes out: the other way round, a quick answer could be
            // erased, and an old one could pass for the new.
            ResetEvent(Stopped);
            SetEvent(StopRequest);
            // The answer stands first because the wait reports the lowest signalled index: a
            // runtime that answered and then ended still counts as stopped.
            HANDLE waits[2] = {Stopped, Target};
            // INFINITE and 60000 both become 20000, while 5000 stays as it is.
            const DWORD limit = timeout == INFINITE || timeout > kStopGiveUpMs ? kStopGiveUpMs : timeout;
            const DWORD wait = WaitForMultipleObjects(Target ? 2 : 1, waits, FALSE, limit);
            // Index 1 exists only when Target is set, because the wait covers one handle
            // otherwise.
            if (wait == WAIT_OBJECT_0 + 1) return CORDBG_E_PROCESS_TERMINATED;
            if (wait != WAIT_OBJECT_0) {
                FakeLog("Stop: the runtime did not answer in %lu ms", static_cast<unsigned long>(limit));
                return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
            }
        }
        // Counted only once the runtime has answered: a failed stop leaves the count alone, so the
        // caller owes no Continue for it.
        InterlockedIncrement(&Stops);
        FakeLog("Stop");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Continue(BOOL outOfBand) override {
        // A result set by SetContinueResult comes before all else and changes no counter, so the
        // process stays as stopped as it was.
        if (ContinueResult != S_OK) return ContinueResult;
        // After a detach the process objects are dead.
        if (Detached) return CORDBG_E_OBJECT_NEUTERED;
        // The cue refuses in-band continues only, and leaves Stops raised. Deliver knows the cue
        // and does not wait for a continue that cannot come.
        if (!outOfBand && Cues().Continue != S_OK) {
            FakeLog("Continue -> %08lx", Cues().Continue);
            return Cues().Continue;
        }
        if (!outOfBand) {
            // Each in-band continue takes back one stop: after a callback and one Stop the count
            // is 2, and two continues are needed. At 0 the count drops to -1 and is put back, so a
            // surplus continue is logged but cannot cancel a later stop.
            if (InterlockedDecrement(&Stops) < 0) {
                InterlockedIncrement(&Stops);
                FakeLog("Continue while running");
            }
        }
        // Counts out-of-band and surplus continues too; the ones refused above are left out.
        InterlockedIncrement(&Continues);
        return S_OK;
    }
    FAKE_NOTIMPL(IsRunning, BOOL*)
    FAKE_NOTIMPL(HasQueuedCallbacks, ICorDebugThread*, BOOL*)
    FAKE_NOTIMPL(EnumerateThreads, void**)
    FAKE_NOTIMPL(SetAllThreadsDebugState, CorDebugThreadState, ICorDebugThread*)
    HRESULT STDMETHODCALLTYPE Detach() override {
        if (Gone) return CORDBG_E_PROCESS_TERMINATED;
        // Detaching resumes the process from the Stop that preceded it.
        FakeLog("Detach stops=%ld", Stops);
        // Takes back one stop only, so the count logged above should be 1 when the debugger
        // stopped the process once before it detached.
        InterlockedDecrement(&Stops);
        // Set before the event, so that the delivery thread, once woken, already sees the detach.
        // Deliver also polls this flag and stops waiting for a continue.
        Detached = true;
        // This is the stop event of FakeCorDebug: it ends the delivery loop, and also the pause
        // after an ExitProcess callback.
        if (DetachEvent) SetEvent(DetachEvent);
        return S_OK;
    }
    FAKE_NOTIMPL(Terminate, UINT)
    FAKE_NOTIMPL(CanCommitChanges, ULONG, void*, void**)
    FAKE_NOTIMPL(CommitChanges, ULONG, void*, void**)
    HRESULT STDMETHODCALLTYPE GetID(DWORD* id) override {
        *id = pid_;
        return S_OK;
    }
    FAKE_NOTIMPL(GetHandle, HPROCESS*)
    FAKE_NOTIMPL(GetThread, DWORD, ICorDebugThread**)
    FAKE_NOTIMPL(EnumerateObjects, void**)
    FAKE_NOTIMPL(IsTransitionStub, CORDB_ADDRESS, BOOL*)
    FAKE_NOTIMPL(IsOSSuspended, DWORD, BOOL*)
    FAKE_NOTIMPL(GetThreadContext, DWORD, ULONG32, BYTE*)
    FAKE_NOTIMPL(SetThreadContext, DWORD, ULONG32, BYTE*)
    FAKE_NOTIMPL(ReadMemory, CORDB_ADDRESS, DWORD, BYTE*, SIZE_T*)
    FAKE_NOTIMPL(WriteMemory, CORDB_ADDRESS, DWORD, BYTE*, SIZE_T*)
    HRESULT STDMETHODCALLTYPE ClearCurrentException(DWORD threadId) override {
        Cleared = threadId;
        return S_OK;
    }

    // 0 means running. Deliver and Stop raise it, Continue and Detach lower it, on different
    // threads, hence the interlocked calls.
    volatile LONG Stops = 0;
    volatile LONG Continues = 0;
    HRESULT ContinueResult = S_OK;
    volatile DWORD Cleared = 0;
    // Written by the delivery thread and read by the debugger's threads in Stop and Detach.
    volatile bool Gone = false;
    volatile bool Detached = false;
    HANDLE DetachEvent = nullptr;  // not owned
    // The runtime's stop channel and the target, when there is a target
    // with the stand-in runtime (not owned).
    HANDLE StopRequest = nullptr;
    HANDLE Stopped = nullptr;
    HANDLE Target = nullptr;
    static constexpr DWORD kStopGiveUpMs = 20000;

private:
    virtual ~FakeProcess() = default;
    DWORD pid_;
};

class FakeAppDomain : public ICorDebugAppDomain {
public:
    // Holds a reference to the process until its own destructor, so the raw pointer stays valid
    // for as long as the domain lives.
    explicit FakeAppDomain(FakeProcess* process) : process_(process) { process_->AddRef(); }
    FAKE_IUNKNOWN
    void* Find(REFIID iid) {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICorDebugController) ||
            IsEqualIID(iid, IID_ICorDebugAppDomain)) {
            return static_cast<ICorDebugAppDomain*>(this);
        }
        return nullptr;
    }
    // The domain keeps no stop count of its own: a stop made through the process can be continued
    // through the domain, and the other way round.
    HRESULT STDMETHODCALLTYPE Stop(DWORD timeout) override { return process_->Stop(timeout); }
    HRESULT STDMETHODCALLTYPE Continue(BOOL outOfBand) override { return process_->Continue(outOfBand); }
    FAKE_NOTIMPL(IsRunning, BOOL*)
    FAKE_NOTIMPL(HasQueuedCallbacks, ICorDebugThread*, BOOL*)
    FAKE_NOTIMPL(EnumerateThreads, void**)
    FAKE_NOTIMPL(SetAllThreadsDebugState, CorDebugThreadState, ICorDebugThread*)
    FAKE_NOTIMPL(Detach)
    FAKE_NOTIMPL(Terminate, UINT)
    FAKE_NOTIMPL(CanCommitChanges, ULONG, void*, void**)
    FAKE_NOTIMPL(CommitChanges, ULONG, void*, void**)
    HRESULT STDMETHODCALLTYPE GetProcess(ICorDebugProcess** process) override {
        // The caller gets a reference of its own and must release it.
        process_->AddRef();
        *process = process_;
        return S_OK;
    }
    FAKE_NOTIMPL(EnumerateAssemblies, void**)
    FAKE_NOTIMPL(GetModuleFromMetaDataInterface, IUnknown*, ICorDebugModule**)
    FAKE_NOTIMPL(EnumerateBreakpoints, void**)
    FAKE_NOTIMPL(EnumerateSteppers, void**)
    HRESULT STDMETHODCALLTYPE IsAttached(BOOL* attached) override {
        *attached = attached_;
        return S_OK;
    }
    FAKE_NOTIMPL(GetName, ULONG32, ULONG32*, WCHAR*)
    FAKE_NOTIMPL(GetObject, ICorDebugValue**)
    HRESULT STDMETHODCALLTYPE Attach() override {
        // A domain starts unattached, so a debugger that asks IsAttached in the CreateAppDomain
        // callback is told to attach first.
        attached_ = TRUE;
        FakeLog("AppDomain Attach");
        return S_OK;
    }

private:
    virtual ~FakeAppDomain() { process_->Release(); }
    FakeProcess* process_;
    BOOL attached_ = FALSE;
};

namespace {

// A managed thread as the callbacks hand it out: it ties an operating system thread id to the
// process, an optional domain and an optional current exception. It holds references to the first
// two, so a debugger may keep it after the callback.
class FakeThread : public ICorDebugThread {
public:
    FakeThread(FakeProcess* process, ICorDebugAppDomain* appDomain, DWORD threadId, const FakeExceptionSpec* exception)
        : process_(process), appDomain_(appDomain), threadId_(threadId) {
        process_->AddRef();
        if (appDomain_) appDomain_->AddRef();
        // Copied, because the caller's spec may be a local variable, as in DeliverChannelEvent,
        // while the values read from this thread can live longer.
        if (exception) exception_ = std::make_shared<const FakeExceptionSpec>(*exception);
    }
    FAKE_IUNKNOWN
    void* Find(REFIID iid) {
        return IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICorDebugThread) ? this : nullptr;
    }
    HRESULT STDMETHODCALLTYPE GetProcess(ICorDebugProcess** process) override {
        process_->AddRef();
        *process = process_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetID(DWORD* threadId) override {
        *threadId = threadId_;
        return S_OK;
    }
    FAKE_NOTIMPL(GetHandle, HTHREAD*)
    HRESULT STDMETHODCALLTYPE GetAppDomain(ICorDebugAppDomain** appDomain) override {
        // A thread made without a domain fails here, which lets a test try that case.
        if (appDomain_ == nullptr) return E_FAIL;
        appDomain_->AddRef();
        *appDomain = appDomain_;
        return S_OK;
    }
    FAKE_NOTIMPL(SetDebugState, CorDebugThreadState)
    FAKE_NOTIMPL(GetDebugState, CorDebugThreadState*)
    FAKE_NOTIMPL(GetUserState, CorDebugUserState*)
    HRESULT STDMETHODCALLTYPE GetCurrentException(ICorDebugValue** exception) override {
        // No exception is S_FALSE, a success code, and the output pointer is not written: a caller
        // that tests with SUCCEEDED alone would use a pointer it never got.
        if (!exception_) return S_FALSE;
        *exception = static_cast<ICorDebugReferenceValue*>(new FakeReference(exception_, false));
        return S_OK;
    }
    FAKE_NOTIMPL(ClearCurrentException)
    FAKE_NOTIMPL(CreateStepper, ICorDebugStepper**)
    FAKE_NOTIMPL(EnumerateChains, void**)
    FAKE_NOTIMPL(GetActiveChain, void**)
    FAKE_NOTIMPL(GetActiveFrame, ICorDebugFrame**)
    HRESULT STDMETHODCALLTYPE GetRegisterSet(ICorDebugRegisterSet** registers) override {
        *registers = new FakeRegisterSet(threadId_);
        return S_OK;
    }

private:
    virtual ~FakeThread() {
        process_->Release();
        if (appDomain_) appDomain_->Release();
    }
    FakeProcess* process_;
    ICorDebugAppDomain* appDomain_;
    DWORD threadId_;
    std::shared_ptr<const FakeExceptionSpec> exception_;
};

// --- the debugging interface and its delivery thread ---

class FakeCorDebug : public ICorDebug {
public:
    // The expected order is SetManagedHandler, then DebugActiveProcess, which starts the delivery
    // thread. SetManagedHandler with null stops that thread again, and so does the destructor.
    FakeCorDebug() { InitializeCriticalSection(&lock_); }
    FAKE_IUNKNOWN
    void* Find(REFIID iid) {
        return IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICorDebug) ? this : nullptr;
    }
    HRESULT STDMETHODCALLTYPE Initialize() override {
        FakeLog("Initialize -> %08lx", Cues().Initialize);
        return Cues().Initialize;
    }
    HRESULT STDMETHODCALLTYPE Terminate() override {
        FakeLog("Terminate");
        terminated_ = true;
        // Wakes the delivery thread but does not wait for it; StopDelivery does the waiting.
        if (stopEvent_) SetEvent(stopEvent_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetManagedHandler(ICorDebugManagedCallback* callback) override {
        FakeLog("SetManagedHandler %s", callback ? "object" : "null");
        // The cue refuses a registration only. Taking the handler away still works, so a debugger
        // can clean up after the failure.
        if (callback != nullptr && Cues().ManagedHandler != S_OK) return Cues().ManagedHandler;
        // Must come before the lock is taken: the delivery thread enters the same lock in
        // Handlers, and waiting for it from inside would block both.
        if (callback == nullptr) StopDelivery();
        EnterCriticalSection(&lock_);
        // The new object is counted before the old one is released, so registering the same object
        // twice cannot destroy it in between.
        if (callback) callback->AddRef();
        if (managed_) managed_->Release();
        managed_ = callback;
        if (managed2_) managed2_->Release();
        managed2_ = nullptr;
        // A handler without the second interface is accepted here, but DebugActiveProcess then
        // refuses to attach.
        if (callback) callback->QueryInterface(IID_ICorDebugManagedCallback2, reinterpret_cast<void**>(&managed2_));
        LeaveCriticalSection(&lock_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetUnmanagedHandler(ICorDebugUnmanagedCallback* callback) override {
        FakeLog("SetUnmanagedHandler %s", callback ? "object" : "null");
        if (callback != nullptr && Cues().UnmanagedHandler != S_OK) return Cues().UnmanagedHandler;
        // Needs no lock, because the delivery thread never calls the unmanaged handler; it is held
        // and released like a registered object and nothing more.
        if (callback) callback->AddRef();
        if (unmanaged_) unmanaged_->Release();
        unmanaged_ = callback;
        return S_OK;
    }
    FAKE_NOTIMPL(CreateProcess, LPCWSTR, LPWSTR, void*, void*, BOOL, DWORD, void*, LPCWSTR, void*, void*, int,
                 ICorDebugProcess**)
    HRESULT STDMETHODCALLTYPE DebugActiveProcess(DWORD pid, BOOL win32Attach, ICorDebugProcess** process) override {
        HRESULT hr = Cues().Attach;
        // The native cue applies only when the general one lets the attach pass and another
        // debugger is already on the target. A test can thus make the attach fail for that case
        // alone.
        if (hr == S_OK && Cues().AttachNative != S_OK && NativelyDebugged(pid)) hr = Cues().AttachNative;
        FakeLog("DebugActiveProcess pid=%lu win32=%d -> %08lx", pid, win32Attach, hr);
        if (hr != S_OK) return hr;
        // Both callback interfaces are needed for the attach sequence. process_ is kept until the
        // destructor, so one object attaches once, even after a detach.
        if (managed_ == nullptr || managed2_ == nullptr || process_ != nullptr) return E_UNEXPECTED;
        pid_ = pid;
        // A target that cannot be opened does not fail the attach: the handle stays null, and the
        // delivery thread leaves it out of its wait.
        target_ = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        process_ = new FakeProcess(pid);
        // Manual reset, because several waits depend on it: once set by Detach, Terminate or
        // StopDelivery, it stays set for each of them.
        stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        process_->DetachEvent = stopEvent_;
        appDomain_ = new FakeAppDomain(process_);
        // Fills in handles of process_, so it follows its creation; it precedes the thread, which
        // reads the channel without a lock.
        OpenChannel();
        thread_ = ::CreateThread(nullptr, 0, DeliveryProc, this, 0, nullptr);
        // One reference for the caller, beside the one this object keeps until its destructor.
        process_->AddRef();
        *process = process_;
        return S_OK;
    }

private:
    virtual ~FakeCorDebug() {
        // First of all, since the delivery thread uses the callbacks, the process and the handles
        // that are released below.
        StopDelivery();
        FakeLog("ICorDebug released");
        if (managed_) managed_->Release();
        if (managed2_) managed2_->Release();
        if (unmanaged_) unmanaged_->Release();
        if (appDomain_) appDomain_->Release();
        if (process_) process_->Release();
        if (channel_) UnmapViewOfFile(channel_);
        for (HANDLE h : {section_, request_, done_, target_, stopEvent_, stop_, stopped_}) {
            if (h) CloseHandle(h);
        }
        DeleteCriticalSection(&lock_);
    }

    static bool NativelyDebugged(DWORD pid) {
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
        BOOL debugged = FALSE;
        // A process that cannot be opened counts as not debugged, and the attach goes on.
        if (process) {
            CheckRemoteDebuggerPresent(process, &debugged);
            CloseHandle(process);
        }
        return debugged != FALSE;
    }

    // Opens the objects that the target's fake runtime made under names built from the process id.
    // None is created here: whatever is missing stays null, and the code that uses it does
    // without.
    void OpenChannel() {
        wchar_t name[128];
        FakeChannelName(name, 128, pid_, L"");
        section_ = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name);
        if (section_) {
            channel_ = static_cast<FakeRuntimeChannel*>(MapViewOfFile(section_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        }
        FakeChannelName(name, 128, pid_, L"-request");
        request_ = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
        FakeChannelName(name, 128, pid_, L"-done");
        done_ = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
        FakeChannelName(name, 128, pid_, L"-stop");
        stop_ = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
        FakeChannelName(name, 128, pid_, L"-stopped");
        stopped_ = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
        // Handed over even when null: Stop then counts the stop without asking anyone.
        process_->StopRequest = stop_;
        process_->Stopped = stopped_;
        process_->Target = target_;
        // The stop events are not part of this line: a channel can be "open" for events while Stop
        // works by counting alone.
        FakeLog("channel %s", channel_ && request_ && done_ ? "open" : "missing");
    }

    void StopDelivery() {
        // Lowers the flag that Run raised after the attach callbacks, before the thread is told to
        // end.
        if (channel_) InterlockedExchange(&channel_->Attached, 0);
        if (stopEvent_) SetEvent(stopEvent_);
        // A callback may unregister the handler on the delivery thread itself, which would then
        // wait for its own end. The handle is kept in that case, so that a later call from another
        // thread can wait and close it.
        if (thread_ && GetThreadId(thread_) != GetCurrentThreadId()) {
            WaitForSingleObject(thread_, 30000);
            CloseHandle(thread_);
            thread_ = nullptr;
        }
    }

    // The callback objects with a reference, or false once unregistered.
    bool Handlers(ICorDebugManagedCallback*& managed, ICorDebugManagedCallback2*& managed2) {
        // Reading the pointers and adding the references must be one step: otherwise
        // SetManagedHandler could release an object between the two.
        EnterCriticalSection(&lock_);
        managed = managed_;
        managed2 = managed2_;
        if (managed) managed->AddRef();
        if (managed2) managed2->AddRef();
        LeaveCriticalSection(&lock_);
        // Only a complete pair is handed out; half a pair gives back its reference, and the caller
        // has nothing to release on false.
        if (managed && managed2) return true;
        if (managed) managed->Release();
        if (managed2) managed2->Release();
        return false;
    }

    // Runs one callback as the platform does: the process counts as stopped
    // until the callback (or the debugger later) continues it.
    template <class Call>
    void Deliver(const char* what, Call call) {
        // A callback that continues at once takes Stops from 0 to 1 and back to 0, and the loop
        // below is skipped. One that leaves the continue to another thread is waited for in steps
        // of 10 ms, up to 10 seconds.
        ICorDebugManagedCallback* managed = nullptr;
        ICorDebugManagedCallback2* managed2 = nullptr;
        // Once unregistered, the callback is dropped without a log line, so the rest of a sequence
        // passes quickly.
        if (!Handlers(managed, managed2)) return;
        // Raised before the call, so that a Continue made inside the callback finds a stop to take
        // back.
        InterlockedIncrement(&process_->Stops);
        const HRESULT hr = call(managed, managed2);
        const DWORD start = GetTickCount();
        // A detach or the continue cue ends the wait early, since neither needs to bring the count
        // to 0. The tick difference is unsigned and stays right when the counter wraps.
        while (process_->Stops > 0 && !process_->Detached && Cues().Continue == S_OK &&
               GetTickCount() - start < 10000) {
            Sleep(10);
        }
        FakeLog("callback %s -> %08lx %s", what, hr,
                process_->Stops <= 0 ? "continued" : (process_->Detached ? "ended by the detach" : "NOT CONTINUED"));
        // Puts a process that nobody continued back to running, so that one missed continue does
        // not spoil the result of the next callback.
        if (process_->Stops > 0) InterlockedExchange(&process_->Stops, 0);
        managed->Release();
        managed2->Release();
    }

    // Plays the callbacks of an attach from the outside in: process, domain, assembly, module,
    // class, thread. Each waits for its continue before the next one starts, so the debugger sees
    // them strictly one by one.
    void DeliverAttachSequence(ICorDebugThread* thread) {
        ICorDebugProcess* process = process_;
        ICorDebugAppDomain* domain = appDomain_;
        Deliver("CreateProcess", [&](auto* m, auto*) { return m->CreateProcess(process); });
        Deliver("CreateAppDomain", [&](auto* m, auto*) { return m->CreateAppDomain(process, domain); });
        // Assembly, module and class come as null: a handler under test may continue from these
        // callbacks but must not look into their objects.
        Deliver("LoadAssembly", [&](auto* m, auto*) { return m->LoadAssembly(domain, nullptr); });
        Deliver("LoadModule", [&](auto* m, auto*) { return m->LoadModule(domain, nullptr); });
        Deliver("LoadClass", [&](auto* m, auto*) { return m->LoadClass(domain, nullptr); });
        Deliver("CreateThread", [&](auto* m, auto*) { return m->CreateThread(domain, thread); });
        // A name change concerns either a domain or a thread, and the other argument is null; both
        // forms are played.
        Deliver("NameChange(domain)", [&](auto* m, auto*) { return m->NameChange(domain, nullptr); });
        Deliver("NameChange(thread)", [&](auto* m, auto*) { return m->NameChange(nullptr, thread); });
        Deliver("CreateConnection", [&](auto*, auto* m2) { return m2->CreateConnection(process, 1, nullptr); });
    }

    // Turns the event that the target wrote into the channel into callbacks. The texts are copied
    // first, and the values handed to the debugger refer to the copy, not to the shared memory.
    void DeliverChannelEvent() {
        FakeExceptionSpec spec;
        spec.Type = channel_->Type;
        spec.HasMessage = channel_->HasMessage != 0;
        spec.Message = channel_->Message;
        const LONG event = channel_->Event;
        // For other events the thread carries no exception, and GetCurrentException gives S_FALSE.
        const bool exception = event == kFakeFirstChance || event == kFakeUnhandled;
        ICorDebugThread* thread = new FakeThread(process_, appDomain_, channel_->ThreadId, exception ? &spec : nullptr);
        ICorDebugAppDomain* domain = appDomain_;
        ICorDebugProcess* process = process_;
        // LogMessage takes a writable text, so it gets a copy rather than the text of the spec.
        std::wstring message = spec.Message;
        switch (event) {
        case kFakeFirstChance:
            // One exception is told twice, first through the older callback and then through the
            // newer one. Each is a stop of its own with its own continue, and a debugger that acts
            // on both would count the exception twice.
            Deliver("Exception", [&](auto* m, auto*) { return m->Exception(domain, thread, FALSE); });
            Deliver("Exception2 first-chance", [&](auto*, auto* m2) {
                return m2->Exception(domain, thread, nullptr, 0, DEBUG_EXCEPTION_FIRST_CHANCE, 0);
            });
            break;
        case kFakeUnhandled:
            Deliver("Exception unhandled", [&](auto* m, auto*) { return m->Exception(domain, thread, TRUE); });
            Deliver("Exception2 unhandled", [&](auto*, auto* m2) {
                return m2->Exception(domain, thread, nullptr, 0, DEBUG_EXCEPTION_UNHANDLED, 0);
            });
            break;
        case kFakeBreak:
            Deliver("Break", [&](auto* m, auto*) { return m->Break(domain, thread); });
            break;
        case kFakeLog:
            Deliver("LogMessage", [&](auto* m, auto*) {
                // An event without a message passes a null text, which a handler must tell from an
                // empty one.
                return m->LogMessage(domain, thread, 0, const_cast<WCHAR*>(L""),
                                     spec.HasMessage ? message.data() : nullptr);
            });
            break;
        case kFakeExit:
            Deliver("ExitProcess", [&](auto* m, auto*) { return m->ExitProcess(process); });
            // Set after the callback, so that a debugger can still stop or detach from inside it.
            // When the target ends without telling, Run sets it before the callback instead.
            process_->Gone = true;
            // The target's end waits until the debugger has reacted.
            WaitForSingleObject(stopEvent_, 5000);
            break;
        default:
            break;
        }
        // Gives back the reference from the creation; a debugger that kept the thread has its own.
        thread->Release();
    }

    static DWORD WINAPI DeliveryProc(LPVOID parameter) {
        auto* self = static_cast<FakeCorDebug*>(parameter);
        self->Run();
        return 0;
    }

    void Run() {
        // The attach callbacks need a thread object but no real thread, hence id 0 and no
        // exception.
        ICorDebugThread* mainThread = new FakeThread(process_, appDomain_, 0, nullptr);
        DeliverAttachSequence(mainThread);
        mainThread->Release();
        // Raised only after the whole attach sequence, so that the target can tell when its events
        // will find a debugger past its start.
        if (channel_) InterlockedExchange(&channel_->Attached, 1);

        HANDLE waits[3] = {stopEvent_, target_, request_};
        // The array is cut after the last usable handle: without a channel the loop waits for the
        // stop and the target, and without both for the stop alone.
        const DWORD count = request_ ? 3 : (target_ ? 2 : 1);
        for (;;) {
            // With several signalled the lowest index wins: a stop comes before the target's end,
            // and that before a request, which then remains undelivered.
            const DWORD wait = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
            if (wait == WAIT_OBJECT_0 + 2) {
                DeliverChannelEvent();
                // Signalled after all callbacks of the event are continued or timed out, so a
                // target that waits for it is held as long as the debugger takes. An unknown event
                // is answered too.
                SetEvent(done_);
                // The exit has been reported already; going round again would see the target end
                // and report it a second time.
                if (process_->Gone) break;
                continue;
            }
            if (wait == WAIT_OBJECT_0 + 1) {
                // The target ended without telling: the process-exit callback.
                process_->Gone = true;
                Deliver("ExitProcess", [&](auto* m, auto*) { return m->ExitProcess(process_); });
            }
            // Reached after the target's end, on the stop event, and when the wait itself fails.
            break;
        }
        FakeLog("delivery ends");
    }

    // Guards managed_ and managed2_, which SetManagedHandler may swap while the delivery thread
    // reads them.
    CRITICAL_SECTION lock_;
    ICorDebugManagedCallback* managed_ = nullptr;
    ICorDebugManagedCallback2* managed2_ = nullptr;
    ICorDebugUnmanagedCallback* unmanaged_ = nullptr;
    FakeProcess* process_ = nullptr;
    FakeAppDomain* appDomain_ = nullptr;
    DWORD pid_ = 0;
    HANDLE target_ = nullptr;
    HANDLE stopEvent_ = nullptr;
    HANDLE thread_ = nullptr;
    HANDLE section_ = nullptr;
    HANDLE request_ = nullptr;
    HANDLE done_ = nullptr;
    HANDLE stop_ = nullptr;
    HANDLE stopped_ = nullptr;
    FakeRuntimeChannel* channel_ = nullptr;
    volatile bool terminated_ = false;
};

}  // namespace

// --- public helpers ---

const FakeCues& Cues() {
    // Parsed once, by the first caller, and constant from then on: the variable must be set before
    // that. "attach=80070005,no-metahost" sets Attach to that code and NoMetaHost to true.
    static const FakeCues cues = [] {
        FakeCues parsed;
        wchar_t buffer[1024] = {};
        if (GetEnvironmentVariableW(L"CORVANE_FAKE_CORDEBUG", buffer, 1024) == 0) return parsed;
        std::wstring all = buffer;
        size_t start = 0;
        // In "attach=80070005,no-metahost" the items start at 0 and 16; the last one ends at 27,
        // the length, and start becomes 28, which ends the loop. An empty item matches no key and
        // is passed over.
        while (start <= all.size()) {
            size_t end = all.find(L',', start);
            if (end == std::wstring::npos) end = all.size();
            const std::wstring item = all.substr(start, end - start);
            const size_t eq = item.find(L'=');
            // Without a "=" eq is npos, and the whole item is the key.
            const std::wstring key = item.substr(0, eq);
            const std::wstring value = eq == std::wstring::npos ? L"" : item.substr(eq + 1);
            // Keys must match exactly, and unknown ones are ignored. Codes are hexadecimal, the
            // number of enum-late is decimal, and the two no- keys need no value.
            if (key == L"initialize") parsed.Initialize = ParseHex(value);
            else if (key == L"managed-handler") parsed.ManagedHandler = ParseHex(value);
            else if (key == L"unmanaged-handler") parsed.UnmanagedHandler = ParseHex(value);
            else if (key == L"attach") parsed.Attach = ParseHex(value);
            else if (key == L"attach-native") parsed.AttachNative = ParseHex(value);
            else if (key == L"continue") parsed.Continue = ParseHex(value);
            else if (key == L"no-interface") parsed.NoInterface = true;
            else if (key == L"no-metahost") parsed.NoMetaHost = true;
            else if (key == L"enum-late") parsed.EnumLate = _wtoi(value.c_str());
            start = end + 1;
        }
        return parsed;
    }();
    return cues;
}

void FakeLog(const char* format, ...) {
    static SRWLOCK lock = SRWLOCK_INIT;
    wchar_t path[MAX_PATH] = {};
    // Without the variable nothing is logged, and the lock is not even taken.
    if (GetEnvironmentVariableW(L"CORVANE_FAKE_CORDEBUG_LOG", path, MAX_PATH) == 0) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    // Keeps one character free for the line end: at most 1021 characters and the terminator are
    // written, and the appended newline still fits. Longer lines are cut.
    vsnprintf(line, sizeof(line) - 2, format, args);
    va_end(args);
    strcat(line, "\n");
    // Keeps the lines of this process's threads apart. The file is opened for appending and shared
    // for writing, so another process can log to it too.
    AcquireSRWLockExclusive(&lock);
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, line, static_cast<DWORD>(strlen(line)), &written, nullptr);
        CloseHandle(file);
    }
    ReleaseSRWLockExclusive(&lock);
}

HRESULT FakeCopyVersion(const wchar_t* text, LPWSTR buffer, DWORD chars, DWORD* length) {
    const DWORD needed = static_cast<DWORD>(wcslen(text) + 1);
    // Reported before the size is checked, so a caller can ask with a null buffer first:
    // "v4.0.30319" needs 11 characters with its terminator.
    if (length) *length = needed;
    if (buffer == nullptr || chars < needed) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    wcscpy(buffer, text);
    return S_OK;
}

// Gives the exception reference without a thread or process around it. The spec is copied, so the
// caller's may go away, and the caller releases the value.
ICorDebugValue* NewFakeExceptionValue(const FakeExceptionSpec& spec) {
    return static_cast<ICorDebugReferenceValue*>(
        new FakeReference(std::make_shared<const FakeExceptionSpec>(spec), false));
}

FakeProcess* NewFakeProcess(DWORD processId) {
    return new FakeProcess(processId);
}

// Adds no reference: the result is valid only as long as the caller's own.
ICorDebugProcess* AsProcess(FakeProcess* process) {
    return process;
}

LONG StopCount(FakeProcess* process) {
    return process->Stops;
}

LONG ContinueCount(FakeProcess* process) {
    return process->Continues;
}

void SetContinueResult(FakeProcess* process, HRESULT result) {
    process->ContinueResult = result;
}

DWORD ClearedThread(FakeProcess* process) {
    return process->Cleared;
}

ICorDebugAppDomain* NewFakeAppDomain(FakeProcess* process) {
    return new FakeAppDomain(process);
}

// Both the domain and the exception may be null; the thread then answers with E_FAIL and S_FALSE
// respectively.
ICorDebugThread* NewFakeThread(FakeProcess* process, ICorDebugAppDomain* appDomain, DWORD threadId,
                               const FakeExceptionSpec* exception) {
    return new FakeThread(process, appDomain, threadId, exception);
}

ICorDebug* NewFakeCorDebug() {
    return new FakeCorDebug();
}

// Gives the full path of the first loaded module whose file name matches, whatever its case. An
// empty result means not found within the tries, or a process that could not be opened.
std::wstring FindTargetModule(DWORD pid, const wchar_t* name) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (process == nullptr) return L"";
    std::vector<HMODULE> modules(1024);
    std::wstring found;
    // A module whose load event was just reported may not be on the
    // target's loader list yet, and the list cannot be read while the
    // loader changes it: look again for a while.
    for (int attempt = 0; attempt < 40 && found.empty(); ++attempt) {
        // No pause before the first try; the other 39 wait 50 ms each, so a missing module costs
        // about two seconds.
        if (attempt > 0) Sleep(50);
        DWORD needed = 0;
        if (!K32EnumProcessModules(process, modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)),
                                   &needed)) {
            continue;
        }
        const DWORD count = needed / sizeof(HMODULE);
        // The size reported can exceed the array when the target has more than 1024 modules, hence
        // the second limit. A match fills found, which ends this loop and the outer one.
        for (DWORD i = 0; i < count && i < modules.size() && found.empty(); ++i) {
            wchar_t path[MAX_PATH] = {};
            if (K32GetModuleFileNameExW(process, modules[i], path, MAX_PATH) == 0) continue;
            const wchar_t* slash = wcsrchr(path, L'\\');
            // Only the part after the last backslash is compared, so the name must be given
            // without a directory.
            if (_wcsicmp(slash ? slash + 1 : path, name) == 0) found = path;
        }
    }
    CloseHandle(process);
    return found;
}
