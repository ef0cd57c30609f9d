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

#include "dump/crash_site_facts.h"

class CCorvaneWriteDump;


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
