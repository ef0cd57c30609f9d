// The crash site of an exception dump: where the exception happened, as a
// debugger's first look names it (module!function+offset with the source
// line where the module's symbols allow it, else module+offset; the thread,
// and for an access violation what was accessed), printed once after the
// dump's first completion line. The module comes from the target's module
// list taken when the dump begins; its symbols are looked up once the
// target no longer waits for the dump (crash_symbols.h).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class CCorvaneWriteDump;
class CrashSymbolLookup;

// One module of the target's list.
struct TargetModule {
    ULONG64 Base = 0;
    ULONG64 Size = 0;
    std::wstring Name;  // file name without its folder
    std::wstring Path;  // the full path, where the target's list gave it
};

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

// The file name of a module path (after its last backslash or slash).
std::wstring ModuleFileName(const std::wstring& path);

// The module whose range [Base, Base + Size) holds the address, or null.
const TargetModule* FindModule(const std::vector<TargetModule>& modules, ULONG64 address);

// How the request's record stands: `exceptionTrigger` for the native and
// managed exception triggers, `postMortem` for the just-in-time dump, whose
// record is all zero when it could not be read (`record` null: no record).
CrashRecord ClassifyCrashRecord(bool exceptionTrigger, bool postMortem, const EXCEPTION_RECORD* record);

// The text after "Dump <n> exception: ", one line ending in a line feed;
// empty when there is no record. With a symbol (other than None) for an
// address inside a module: "module!function+0x12 (file.cpp:41)" from debug
// information, "module!function+0x1a0 (export)" from an export.
std::wstring ComposeCrashSiteText(const CrashSiteFacts& facts, const std::vector<TargetModule>& modules,
                                  const CrashSymbol& symbol = CrashSymbol());

// The crash site as the dump thread prepares it while the target is held:
// the facts, the module holding the address (when one does), and the line
// without symbols.
struct PreparedCrashSite {
    CrashSiteFacts Facts;
    std::vector<TargetModule> Module;  // empty, or the one module holding the address
    std::wstring Text;                 // empty: nothing to print (no record, or printed)
};

// The target's loaded modules now, through the process handle; false when
// they cannot be listed.
bool ReadTargetModules(HANDLE process, std::vector<TargetModule>& modules);

// Called by the dump thread before the request's first kind: composes the
// request's crash-site line while the target is still held (nothing for a
// request without an exception record).
void PrepareCrashSite(CCorvaneWriteDump* request);
// Called after a completion line (and its hold line), once the trigger no
// longer holds the target for the read: looks up the crash address in the
// module's symbols (bounded by kCrashSymbolWaitMs, see crash_symbols.h) and
// prints the line once, so only the request's first written file carries
// it. The lookup stays the request's until FinishCrashSite.
void PrintCrashSite(CCorvaneWriteDump* request);
// Called by the dump thread before it lets the request go: waits for a
// lookup that outlived its time (crash_symbols.h) and frees it.
void FinishCrashSite(CCorvaneWriteDump* request);
