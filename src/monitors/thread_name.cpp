// Thread descriptions: the entry points are looked up once in Kernel32.dll,
// so that the program runs unchanged on systems without them.
#include "monitors/thread_name.h"

#include "diag/error_text.h"

namespace {

using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE thread, PWSTR* description);
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE thread, PCWSTR description);

// Filled on the first use and read-only afterwards. Concurrent first calls
// may both resolve; they reach the same outcome.
struct ThreadNameEntryPoints {
    volatile bool Tried = false;
    GetThreadDescriptionFn GetThreadDescription = nullptr;
    SetThreadDescriptionFn SetThreadDescription = nullptr;
    HRESULT Result = E_UNEXPECTED;
};

ThreadNameEntryPoints g_ThreadNames;

}  // namespace

HRESULT ResolveThreadNameEntryPoints() {
    if (g_ThreadNames.Tried) return g_ThreadNames.Result;
    g_ThreadNames.Tried = true;
    HMODULE kernel32 = GetModuleHandleW(L"Kernel32.dll");
    if (kernel32 != nullptr) {
        auto get = reinterpret_cast<GetThreadDescriptionFn>(GetProcAddress(kernel32, "GetThreadDescription"));
        if (get != nullptr) {
            auto set = reinterpret_cast<SetThreadDescriptionFn>(GetProcAddress(kernel32, "SetThreadDescription"));
            if (set != nullptr) {
                g_ThreadNames.GetThreadDescription = get;
                g_ThreadNames.SetThreadDescription = set;
                g_ThreadNames.Result = S_OK;
                return g_ThreadNames.Result;
            }
        }
    }
    g_ThreadNames.Result = LastErrorHresult();
    return g_ThreadNames.Result;
}

void SetThreadName(const wchar_t* name) {
    if (ResolveThreadNameEntryPoints() != S_OK || name == nullptr) return;
    // A failed lookup whose last error read 0 leaves the result at 0: the
    // entry point itself decides.
    if (g_ThreadNames.SetThreadDescription == nullptr) return;
    g_ThreadNames.SetThreadDescription(GetCurrentThread(), name);
}
