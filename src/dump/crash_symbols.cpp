// Naming a crash address from its module's symbols. The lookup runs on its
// own thread, with a handle of its own to the target as the library's
// session, and every call into the library passes the gate that keeps it
// apart from dump writes (debug_help.h). It reads the module's file and
// symbols, not the target's memory.
#include "dump/crash_symbols.h"

#include <cwchar>
#include <vector>

#include "dump/debug_help.h"
#include "platform/handles.h"

namespace {

constexpr DWORD kNameChars = 1024;
constexpr DWORD kPathChars = 32768;

std::wstring EnvironmentValue(const wchar_t* name) {
    std::vector<wchar_t> value(kPathChars);
    const DWORD length = GetEnvironmentVariableW(name, value.data(), kPathChars);
    if (length == 0 || length >= kPathChars) return L"";
    return std::wstring(value.data(), length);
}

std::wstring FolderOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return L"";
    // A root keeps its backslash ("C:\").
    return path.substr(0, slash == 2 && path[1] == L':' ? slash + 1 : slash);
}

}  // namespace

// --- plain logic ---

std::wstring ComposeSymbolSearchPath(const std::wstring& symbolPath, const std::wstring& altSymbolPath,
                                     const std::wstring& modulePath) {
    std::wstring path;
    for (const std::wstring& part : {symbolPath, altSymbolPath, FolderOf(modulePath)}) {
        if (part.empty()) continue;
        if (!path.empty()) path += L';';
        path += part;
    }
    return path;
}

CrashSymbol InterpretSymbolAnswers(const SymbolAnswers& answers) {
    CrashSymbol symbol;
    if (!answers.Found || answers.Name.empty()) return symbol;
    symbol.Function = answers.Name;
    symbol.Displacement = answers.Displacement;
    const bool exportOnly = answers.ModuleTypeKnown && answers.ModuleType == SymExport;
    if ((answers.Flags & SYMFLAG_EXPORT) != 0 || exportOnly) {
        symbol.Source = SymbolSource::Export;
        return symbol;
    }
    symbol.Source = SymbolSource::Debug;
    if (answers.LineFound && answers.Line != 0 && !answers.FilePath.empty()) {
        symbol.File = ModuleFileName(answers.FilePath);
        symbol.Line = answers.Line;
    }
    return symbol;
}

// --- the lookup ---

struct CrashSymbolLookup::State {
    DebugHelpSymbols Library;
    UniqueHandle Session;      // the lookup's own handle to the target
    std::wstring ModulePath;
    std::wstring SearchPath;
    ULONG64 Base = 0;
    DWORD Size = 0;
    ULONG64 Address = 0;
    ULONGLONG Deadline = 0;        // tick count after which no call starts
    volatile LONG StopAsked = 0;
    SymbolAnswers Answers;         // read by the owner only after the thread ended
};

namespace {

using State = CrashSymbolLookup::State;

// A call into the library, through the gate: not made once a stop was
// asked or the time is up.
template <typename Call>
bool GatedCall(State& state, Call call) {
    if (state.StopAsked != 0) return false;
    const ULONGLONG now = GetTickCount64();
    if (now >= state.Deadline) return false;
    if (!BeginSymbolCall(static_cast<DWORD>(state.Deadline - now))) return false;
    call();
    EndSymbolCall();
    return true;
}

// Asked during a symbol load whether to give it up.
BOOL CALLBACK LookupCallback(HANDLE, ULONG action, ULONG64, ULONG64 context) {
    const auto* state = reinterpret_cast<const State*>(static_cast<ULONG_PTR>(context));
    if (action == CBA_DEFERRED_SYMBOL_LOAD_CANCEL) return state != nullptr && state->StopAsked != 0;
    return FALSE;
}

void RunLookup(State& state) {
    const DebugHelpSymbols& lib = state.Library;
    bool initialized = false;
    GatedCall(state, [&] {
        // The library's options are its own, for every session: asked for
        // here, they only add names undecorated, source lines, no dialogs.
        lib.SymSetOptions((lib.SymGetOptions() | SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS |
                           SYMOPT_NO_PROMPTS) &
                          ~static_cast<DWORD>(SYMOPT_DEFERRED_LOADS));
        initialized = lib.SymInitializeW(state.Session.get(), state.SearchPath.c_str(), FALSE) != FALSE;
    });
    if (!initialized) return;

    bool loaded = false;
    GatedCall(state, [&] {
        if (lib.SymRegisterCallbackW64 != nullptr)
            lib.SymRegisterCallbackW64(state.Session.get(), LookupCallback,
                                       static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(&state)));
        SetLastError(ERROR_SUCCESS);
        const DWORD64 base = lib.SymLoadModuleExW(state.Session.get(), nullptr, state.ModulePath.c_str(), nullptr,
                                                  state.Base, state.Size, nullptr, 0);
        loaded = base != 0 || GetLastError() == ERROR_SUCCESS;
    });
    if (loaded) {
        SymbolAnswers& answers = state.Answers;
        GatedCall(state, [&] {
            if (lib.SymGetModuleInfoW64 == nullptr) return;
            IMAGEHLP_MODULEW64 info = {};
            info.SizeOfStruct = sizeof(info);
            if (lib.SymGetModuleInfoW64(state.Session.get(), state.Base, &info)) {
                answers.ModuleTypeKnown = true;
                answers.ModuleType = info.SymType;
            }
        });
        GatedCall(state, [&] {
            std::vector<ULONG64> buffer((sizeof(SYMBOL_INFOW) + kNameChars * sizeof(wchar_t)) / sizeof(ULONG64) + 1);
            auto* symbol = reinterpret_cast<SYMBOL_INFOW*>(buffer.data());
            symbol->SizeOfStruct = sizeof(SYMBOL_INFOW);
            symbol->MaxNameLen = kNameChars;
            DWORD64 displacement = 0;
            if (lib.SymFromAddrW(state.Session.get(), state.Address, &displacement, symbol)) {
                answers.Found = true;
                answers.Name.assign(symbol->Name, wcsnlen(symbol->Name, kNameChars));
                answers.Displacement = displacement;
                answers.Flags = symbol->Flags;
            }
        });
        if (answers.Found && lib.SymGetLineFromAddrW64 != nullptr) {
            GatedCall(state, [&] {
                IMAGEHLP_LINEW64 line = {};
                line.SizeOfStruct = sizeof(line);
                DWORD displacement = 0;
                if (lib.SymGetLineFromAddrW64(state.Session.get(), state.Address, &displacement, &line) &&
                    line.FileName != nullptr) {
                    answers.LineFound = true;
                    answers.FilePath = line.FileName;
                    answers.Line = line.LineNumber;
                }
            });
        }
    }

    // The session always ends, however long the gate takes: a session left
    // behind would hold the module's symbols for the rest of the run.
    BeginSymbolCall(INFINITE);
    lib.SymCleanup(state.Session.get());
    EndSymbolCall();
}

DWORD WINAPI LookupThreadProc(LPVOID parameter) {
    // The thread's own share of the state: it outlives an owner that let go.
    std::unique_ptr<std::shared_ptr<State>> shared(static_cast<std::shared_ptr<State>*>(parameter));
    RunLookup(**shared);
    return 0;
}

}  // namespace

CrashSymbolLookup::~CrashSymbolLookup() {
    Finish(kCrashSymbolFinishMs);
}

bool CrashSymbolLookup::Start(HANDLE process, const TargetModule& module, ULONG64 address) {
    if (thread_ || state_ != nullptr) return false;
    if (!SymbolInterfacePresent(g_DebugHelp.Symbols) || module.Path.empty()) return false;
    auto state = std::make_shared<State>();
    state->Library = g_DebugHelp.Symbols;
    HANDLE session = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &session, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return false;
    state->Session.reset(session);
    state->ModulePath = module.Path;
    state->SearchPath =
        ComposeSymbolSearchPath(EnvironmentValue(L"_NT_SYMBOL_PATH"), EnvironmentValue(L"_NT_ALT_SYMBOL_PATH"), module.Path);
    state->Base = module.Base;
    state->Size = static_cast<DWORD>(module.Size);
    state->Address = address;
    state->Deadline = GetTickCount64() + kCrashSymbolWaitMs;

    auto* share = new std::shared_ptr<State>(state);
    thread_.reset(CreateThread(nullptr, 0, LookupThreadProc, share, 0, nullptr));
    if (!thread_) {
        delete share;
        return false;
    }
    state_ = std::move(state);
    return true;
}

bool CrashSymbolLookup::Wait(DWORD timeoutMs, CrashSymbol& symbol) {
    symbol = CrashSymbol();
    if (!thread_) return false;
    if (WaitForSingleObject(thread_.get(), timeoutMs) != WAIT_OBJECT_0) {
        InterlockedExchange(&state_->StopAsked, 1);
        return false;
    }
    symbol = InterpretSymbolAnswers(state_->Answers);
    return true;
}

bool CrashSymbolLookup::Finish(DWORD timeoutMs) {
    if (!thread_) return true;
    InterlockedExchange(&state_->StopAsked, 1);
    const bool ended = WaitForSingleObject(thread_.get(), timeoutMs) == WAIT_OBJECT_0;
    thread_.reset();
    state_.reset();
    return ended;
}
