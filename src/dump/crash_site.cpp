// The crash-site line of an exception dump. The target's module list is
// read when the request's dump begins, while a debug event or a crash still
// holds the target, so the module that held the exception address is the
// one loaded at that moment. Its symbols are looked up after the first
// file is written, when the target no longer waits for the read.
#include "dump/crash_site.h"

#include <psapi.h>

#include <cwchar>
#include <memory>

#include "diag/file_log.h"
#include "diag/output.h"
#include "dump/crash_symbols.h"
#include "dump/debug_help.h"
#include "dump/dump_request.h"
#include "dump/exception_code_name.h"
#include "dump/target_hold.h"
#include "platform/wow64.h"
#include "run/target_state.h"

namespace {

constexpr DWORD kAccessViolation = 0xC0000005;
constexpr size_t kModulePathChars = 1024;

// Access kinds in the first parameter of an access violation.
constexpr ULONG64 kReadAccess = 0;
constexpr ULONG64 kWriteAccess = 1;
constexpr ULONG64 kExecuteAccess = 8;

// Zero-padded to the target's pointer width: 0x401000 becomes 0x00401000 for a 32-bit target and
// 0x0000000000401000 otherwise.
std::wstring Address(ULONG64 address, bool target32) {
    return target32 ? FormatText(L"0x%08I64x", address) : FormatText(L"0x%016I64x", address);
}

// What an access violation's parameters say: ", write to 0x...".
std::wstring AccessText(const CrashSiteFacts& facts) {
    // Only an access violation gives the first two parameters this meaning (kind, then address);
    // for other codes, or with fewer than two parameters, nothing is added to the line.
    if (facts.Code != kAccessViolation || facts.NumberParameters < 2) return L"";
    const std::wstring address = Address(facts.Parameters[1], facts.Target32);
    switch (facts.Parameters[0]) {
        case kReadAccess:
            return L", read from " + address;
        case kWriteAccess:
            return L", write to " + address;
        case kExecuteAccess:
            return L", execute at " + address;
        default:
            return FormatText(L", access of kind %I64u at ", facts.Parameters[0]) + address;
    }
}

bool TargetIs32Bit() {
#if defined(_WIN64)
    // When the process is not open or the query fails, the target counts as 64-bit, which only
    // widens the printed addresses.
    bool wow64 = false;
    return TargetProcessOpen() && QueryWow64Process(g_TargetProcess, wow64) && wow64;
#else
    return true;
#endif
}

}  // namespace

// --- plain logic ---

const TargetModule* FindModule(const std::vector<TargetModule>& modules, ULONG64 address) {
    for (const TargetModule& module : modules) {
        // The first test keeps the unsigned subtraction from wrapping, and comparing the offset
        // avoids an overflow in Base + Size. With Base 0x10000000 and Size 0x5000, 0x10004FFF is
        // inside and 0x10005000 is not.
        if (address >= module.Base && address - module.Base < module.Size) return &module;
    }
    return nullptr;
}

// The post-mortem case is decided first and ignores exceptionTrigger. Only there does an all-zero
// code and address mean "unreadable"; elsewhere a missing record is simply None.
CrashRecord ClassifyCrashRecord(bool exceptionTrigger, bool postMortem, const EXCEPTION_RECORD* record) {
    if (postMortem) {
        // A record that could not be read is left all zero; a real one always
        // has a code or an address.
        if (record == nullptr || (record->ExceptionCode == 0 && record->ExceptionAddress == nullptr))
            return CrashRecord::Unreadable;
        return CrashRecord::Present;
    }
    return exceptionTrigger && record != nullptr ? CrashRecord::Present : CrashRecord::None;
}

std::wstring ComposeCrashSiteText(const CrashSiteFacts& facts, const std::vector<TargetModule>& modules,
                                  const CrashSymbol& symbol) {
    switch (facts.Record) {
        case CrashRecord::None:
            return L"";
        case CrashRecord::Unreadable:
            if (facts.ThreadId != 0)
                return FormatText(L"the exception record of thread 0x%x could not be read, so the crash site is unknown\n",
                                  facts.ThreadId);
            return L"the exception record could not be read, so the crash site is unknown\n";
        case CrashRecord::Present:
            break;
    }
    std::wstring where;
    if (const TargetModule* module = FindModule(modules, facts.Address)) {
        switch (symbol.Source) {
            case SymbolSource::None:
                where = FormatText(L"%s+0x%I64x", module->Name.c_str(), facts.Address - module->Base);
                break;
            case SymbolSource::Export:
                where = FormatText(L"%s!%s+0x%I64x (export)", module->Name.c_str(), symbol.Function.c_str(),
                                   symbol.Displacement);
                break;
            case SymbolSource::Debug:
                where = FormatText(L"%s!%s+0x%I64x", module->Name.c_str(), symbol.Function.c_str(), symbol.Displacement);
                if (!symbol.File.empty() && symbol.Line != 0)
                    where += FormatText(L" (%s:%lu)", symbol.File.c_str(), static_cast<unsigned long>(symbol.Line));
                break;
        }
    } else if (facts.ModulesListed) {
        where = Address(facts.Address, facts.Target32) + L" in unknown module";
    } else {
        // Not "unknown": nobody could look.
        where = Address(facts.Address, facts.Target32) + L", whose module could not be looked up";
    }
    return facts.What + L" at " + where + FormatText(L" (thread 0x%x)", facts.ThreadId) + AccessText(facts) + L"\n";
}

// --- platform edge ---

bool ReadTargetModules(HANDLE process, std::vector<TargetModule>& modules) {
    modules.clear();
    std::vector<HMODULE> handles(512);
    for (;;) {
        DWORD needed = 0;
        const DWORD bytes = static_cast<DWORD>(handles.size() * sizeof(HMODULE));
        if (!EnumProcessModulesEx(process, handles.data(), bytes, &needed, LIST_MODULES_ALL)) return false;
        if (needed <= bytes) {
            handles.resize(needed / sizeof(HMODULE));
            break;
        }
        // Modules loaded between two calls: ask again with room for them.
        handles.resize(needed / sizeof(HMODULE) + 64);
    }

    modules.reserve(handles.size());
    for (HMODULE handle : handles) {
        MODULEINFO info = {};
        if (!GetModuleInformation(process, handle, &info, sizeof(info))) continue;
        wchar_t path[kModulePathChars] = {};
        std::wstring name;
        std::wstring fullPath;
        if (GetModuleFileNameExW(process, handle, path, kModulePathChars) != 0) {
            fullPath = path;
            name = ModuleFileName(fullPath);
        } else if (GetModuleBaseNameW(process, handle, path, kModulePathChars) != 0) {
            name = path;
        }
        if (name.empty()) continue;
        TargetModule module;
        module.Base = reinterpret_cast<ULONG_PTR>(info.lpBaseOfDll);
        module.Size = info.SizeOfImage;
        module.Name = std::move(name);
        module.Path = std::move(fullPath);
        modules.push_back(std::move(module));
    }
    return true;
}

void PrepareCrashSite(CCorvaneWriteDump* request) {
    if (request == nullptr) return;
    request->CrashSite = PreparedCrashSite();
    const bool exceptionTrigger = request->Category != nullptr && wcscmp(request->Category, L"Exception") == 0;
    const bool postMortem = request->Stop == TargetStop::Crashed;
    const EXCEPTION_RECORD* record = request->ExceptionInfo != nullptr ? &request->ExceptionInfo->Record : nullptr;

    CrashSiteFacts& facts = request->CrashSite.Facts;
    facts.Record = ClassifyCrashRecord(exceptionTrigger, postMortem, record);
    if (facts.Record == CrashRecord::None) return;
    facts.ThreadId = request->ExceptionInfo != nullptr ? request->ExceptionInfo->Info.ThreadId : 0;

    std::vector<TargetModule> modules;
    if (facts.Record == CrashRecord::Present) {
        facts.Code = record->ExceptionCode;
        facts.Address = reinterpret_cast<ULONG_PTR>(record->ExceptionAddress);
        facts.NumberParameters = record->NumberParameters;
        facts.Parameters[0] = record->ExceptionInformation[0];
        facts.Parameters[1] = record->ExceptionInformation[1];
        facts.Target32 = TargetIs32Bit();
        if (!request->ExceptionText.empty()) {
            facts.What = request->ExceptionText;
        } else {
            const bool named = request->ExceptionName != nullptr && request->ExceptionName[0] != L'\0';
            facts.What = FormatText(L"%08X%s", facts.Code, named ? request->ExceptionName.get() : ExceptionCodeName(facts.Code));
        }
        facts.ModulesListed = TargetProcessOpen() && ReadTargetModules(g_TargetProcess, modules);
        if (const TargetModule* module = FindModule(modules, facts.Address))
            request->CrashSite.Module.push_back(*module);
    }
    request->CrashSite.Text = ComposeCrashSiteText(facts, modules);
}

void PrintCrashSite(CCorvaneWriteDump* request) {
    if (request == nullptr || request->CrashSite.Text.empty()) return;
    std::wstring text = std::move(request->CrashSite.Text);
    request->CrashSite.Text.clear();

    // The module's symbols, where the library has the interface and the
    // module's file is known; without an answer in time the line stays as
    // it was composed (module+offset), and nothing else changes.
    const PreparedCrashSite& site = request->CrashSite;
    if (!site.Module.empty() && request->SymbolLookup == nullptr && SymbolInterfacePresent(g_DebugHelp.Symbols) &&
        TargetProcessOpen()) {
        request->SymbolLookup = std::make_unique<CrashSymbolLookup>();
        CrashSymbolLookup* lookup = request->SymbolLookup.get();
        CrashSymbol symbol;
        if (lookup->Start(g_TargetProcess, site.Module.front(), site.Facts.Address)) {
            if (!lookup->Wait(kCrashSymbolWaitMs, symbol)) {
                LogTrace(FormatText(L"The symbols of %s gave no answer within %lu ms: the crash site is named by "
                                    L"module and offset.",
                                    site.Module.front().Name.c_str(), static_cast<unsigned long>(kCrashSymbolWaitMs)));
            } else if (symbol.Source != SymbolSource::None) {
                text = ComposeCrashSiteText(site.Facts, site.Module, symbol);
            }
        }
    }
    PrintDumpStatus(request, L"exception", L"%s", text.c_str());
}

void FinishCrashSite(CCorvaneWriteDump* request) {
    if (request == nullptr || request->SymbolLookup == nullptr) return;
    const std::unique_ptr<CrashSymbolLookup> lookup = std::move(request->SymbolLookup);
    if (!lookup->Finish(kCrashSymbolFinishMs))
        LogTrace("The crash-site symbol lookup did not end after it was asked to stop; it is left to the end of the "
                 "process.");
}
