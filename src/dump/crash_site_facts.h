// The plain records of a crash site: the target's modules, what a module's
// symbols say about an address, the facts the crash-site line is composed
// from, and the line as the dump thread prepares it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// One module of the target's list.
struct TargetModule {
    ULONG64 Base = 0;
    ULONG64 Size = 0;
    std::wstring Name;  // file name without its folder
    std::wstring Path;  // the full path, where the target's list gave it
};

// The file name of a module path (after its last backslash or slash).
inline std::wstring ModuleFileName(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// What the module's symbols say about an address.
enum class SymbolSource {
    None,    // nothing: the site is named by module and offset
    Export,  // the nearest export at or below the address
    Debug,   // the module's debug information
};

struct CrashSymbol {
    SymbolSource Source = SymbolSource::None;
    std::wstring Function;
    ULONG64 Displacement = 0;  // from the function's start
    std::wstring File;         // the source file's name, empty without a line
    DWORD Line = 0;
};

// Whether a request carries an exception record worth naming a site for.
enum class CrashRecord {
    None,        // no exception (a thread context captured for a trigger, or nothing)
    Unreadable,  // a crash whose record could not be read (post-mortem road)
    Present,
};

// Everything the crash-site line says, as plain values.
struct CrashSiteFacts {
    CrashRecord Record = CrashRecord::None;
    // What happened, as the exception lines name it: "C0000005.ACCESS_VIOLATION",
    // "E0001234", or a managed exception's code, type and message.
    std::wstring What;
    ULONG64 Address = 0;   // the record's exception address
    DWORD ThreadId = 0;
    DWORD Code = 0;
    DWORD NumberParameters = 0;
    ULONG64 Parameters[2] = {};  // the record's first two parameters
    bool Target32 = false;       // addresses of a 32-bit target are 8 digits wide
    bool ModulesListed = true;   // false: the target's module list could not be read
};

// The crash site as the dump thread prepares it while the target is held:
// the facts, the module holding the address (when one does), and the line
// without symbols.
struct PreparedCrashSite {
    CrashSiteFacts Facts;
    std::vector<TargetModule> Module;  // empty, or the one module holding the address
    std::wstring Text;                 // empty: nothing to print (no record, or printed)
};
