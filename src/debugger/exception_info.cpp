// Exception information of a dump request (SetExceptionInfo), and the
// include/exclude filters with their wildcard matcher.
#include "debugger/exception_info.h"

#include <cstdlib>
#include <cwchar>
#include <string>

#include "app/configuration.h"
#include "dump/dump_request.h"

namespace {

#if defined(_WIN64)
DWORD64 InstructionPointer(const CONTEXT& context) { return context.Rip; }
#else
DWORD64 InstructionPointer(const CONTEXT& context) { return context.Eip; }
#endif
constexpr size_t kExceptionMessageChars = 520;

// Letters A to Z fold to lower case, as the runtime's default "C" locale does.
std::wstring FoldCase(const wchar_t* text) {
    std::wstring folded = text;
    for (wchar_t& c : folded) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return folded;
}

// Fills `context` with the current context of the thread; only the flags
// stay set when the thread cannot be opened or read.
void ReadThreadContext(DWORD threadId, CONTEXT& context) {
    ZeroMemory(&context, sizeof(context));
    context.ContextFlags = CONTEXT_ALL;
    HANDLE thread = OpenThread(THREAD_GET_CONTEXT, FALSE, threadId);
    if (thread != nullptr) {
        GetThreadContext(thread, &context);
        CloseHandle(thread);
    }
}

}  // namespace

OwnedExceptionInfo* NewExceptionInfo(DWORD threadId) {
    auto* info = new OwnedExceptionInfo{};
    info->Info.ThreadId = threadId;
    info->Info.ExceptionPointers = &info->Pointers;
    info->Info.ClientPointers = FALSE;
    info->Pointers.ContextRecord = &info->Context;
    info->Pointers.ExceptionRecord = &info->Record;
    return info;
}

void SetExceptionInfo(CCorvaneWriteDump* request, DWORD threadId, bool firstChance, const wchar_t* name,
                      DWORD code, const CONTEXT* context, const EXCEPTION_RECORD* record) {
    if (request == nullptr) return;

    FreeExceptionInfo(request);
    free(request->ExceptionName);
    request->ExceptionName = name ? _wcsdup(name) : nullptr;

    OwnedExceptionInfo* info = NewExceptionInfo(threadId);
    if (context != nullptr && InstructionPointer(*context) != 0) {
        info->Context = *context;
    } else {
        ReadThreadContext(threadId, info->Context);
    }

    if (record != nullptr) {
        info->Record = *record;
    } else {
        info->Record.ExceptionCode = code;
        info->Record.ExceptionAddress = context ? reinterpret_cast<PVOID>(InstructionPointer(*context)) : nullptr;
    }
    request->ExceptionInfo = info;

    SetTriggerMessage(request, kExceptionMessageChars,
                      firstChance ? L"*** First chance exception: %08X%s" : L"*** Unhandled exception: %08X%s",
                      info->Record.ExceptionCode, request->ExceptionName ? request->ExceptionName : L"");
}

bool MatchesFilters(const MonitorConfiguration& config, const wchar_t* text) {
    if (config.IncludeFilters.empty()) return false;
    bool included = false;
    for (const std::wstring& pattern : config.IncludeFilters) {
        if (WildcardMatch(text, pattern.c_str())) {
            included = true;
            break;
        }
    }
    if (!included) return false;
    for (const std::wstring& pattern : config.ExcludeFilters) {
        if (WildcardMatch(text, pattern.c_str())) return false;
    }
    return true;
}

// "*" matches any run of characters; every other character matches itself
// without regard to the case of A to Z. A literal segment after a "*" is
// taken at its first occurrence (no backtracking); patterns built from the
// command line always end in "*", for which that is exact.
bool WildcardMatch(const wchar_t* text, const wchar_t* pattern) {
    if (text == nullptr || pattern == nullptr) return false;
    const std::wstring t = FoldCase(text);
    const std::wstring p = FoldCase(pattern);
    size_t ti = 0;
    size_t pi = 0;

    while (ti < t.size() && pi < p.size()) {
        if (p[pi] == L'*') {
            while (pi < p.size() && p[pi] == L'*') ++pi;
            if (pi == p.size()) return true;
            size_t end = p.find(L'*', pi);
            if (end == std::wstring::npos) end = p.size();
            const size_t found = t.find(p.data() + pi, ti, end - pi);
            if (found == std::wstring::npos) return false;
            ti = found + (end - pi);
            pi = end;
        } else {
            if (p[pi] != t[ti]) return false;
            ++pi;
            ++ti;
        }
        if (pi == p.size()) return ti == t.size();
    }

    while (pi < p.size() && p[pi] == L'*') ++pi;
    return ti == t.size() && pi == p.size();
}
