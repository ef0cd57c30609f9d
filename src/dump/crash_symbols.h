// Naming a crash address from its module's symbols through the debug-help
// library's symbol interface: the search path, what the library's answers
// make of the address, and the lookup itself, on a thread of its own that
// the line waits for only so long.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <memory>
#include <string>

#include "dump/crash_site_facts.h"
#include "platform/handles.h"

// The crash-site line waits this long for the symbols; then it names the
// module and offset.
constexpr DWORD kCrashSymbolWaitMs = 5000;
// A lookup that outlived the line is asked to stop and gets this much more
// time to end before its owner lets it go.
constexpr DWORD kCrashSymbolFinishMs = 30000;

// The operator's symbol path (_NT_SYMBOL_PATH), then the alternative one
// (_NT_ALT_SYMBOL_PATH), then the folder of the module; empty parts are
// left out. Nothing is added: a symbol server is searched only where the
// operator's path names one.
std::wstring ComposeSymbolSearchPath(const std::wstring& symbolPath, const std::wstring& altSymbolPath,
                                     const std::wstring& modulePath);

// What the library answered about an address.
struct SymbolAnswers {
    bool Found = false;             // SymFromAddrW succeeded
    std::wstring Name;
    ULONG64 Displacement = 0;
    ULONG Flags = 0;                // the symbol's SYMFLAG_ bits
    bool ModuleTypeKnown = false;   // SymGetModuleInfoW64 succeeded
    SYM_TYPE ModuleType = SymNone;  // what the library loaded for the module
    bool LineFound = false;         // SymGetLineFromAddrW64 succeeded
    std::wstring FilePath;
    DWORD Line = 0;
};

// The symbol the line names: an export when the symbol is one or the
// library found nothing but the exports, else the debug information's
// function with its source file (name only) and line where it has one.
CrashSymbol InterpretSymbolAnswers(const SymbolAnswers& answers);

// One lookup and the thread it runs on. The owner starts it, waits for its
// answer at most as long as the line may wait, and ends it with Finish (the
// destructor does, too): a lookup that is not over by then keeps running
// in the library with what it shares with its owner, which lets it go.
class CrashSymbolLookup {
public:
    CrashSymbolLookup() = default;
    ~CrashSymbolLookup();
    CrashSymbolLookup(const CrashSymbolLookup&) = delete;
    CrashSymbolLookup& operator=(const CrashSymbolLookup&) = delete;

    // Starts the lookup of `address` in `module` of `process` (a handle of
    // its own is taken); false when it cannot start.
    bool Start(HANDLE process, const TargetModule& module, ULONG64 address);
    // True, with the answer, when the lookup ended within `timeoutMs`; on a
    // time-out it is asked to stop (no further library calls, a symbol load
    // in progress is cancelled where the library allows it).
    bool Wait(DWORD timeoutMs, CrashSymbol& symbol);
    // Waits at most `timeoutMs` for the thread to end; false when it had
    // not, and was let go.
    bool Finish(DWORD timeoutMs);

    struct State;

private:
    std::shared_ptr<State> state_;
    UniqueHandle thread_;
};
