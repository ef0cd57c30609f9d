// The crash site of an exception dump: where the exception happened, as a
// debugger's first look names it (module+offset, thread, and for an access
// violation what was accessed), printed once after the dump's first
// completion line. The module comes from the target's module list taken
// when the dump begins.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class CCorvaneWriteDump;

// One module of the target's list.
struct TargetModule {
    ULONG64 Base = 0;
    ULONG64 Size = 0;
    std::wstring Name;  // file name without its folder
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
// empty when there is no record.
std::wstring ComposeCrashSiteText(const CrashSiteFacts& facts, const std::vector<TargetModule>& modules);

// The target's loaded modules now, through the process handle; false when
// they cannot be listed.
bool ReadTargetModules(HANDLE process, std::vector<TargetModule>& modules);

// Called by the dump thread before the request's first kind: composes the
// request's crash-site line while the target is still held (nothing for a
// request without an exception record).
void PrepareCrashSite(CCorvaneWriteDump* request);
// Called after a completion line (and its hold line): prints the prepared
// line once, so only the request's first written file carries it.
void PrintCrashSite(CCorvaneWriteDump* request);
