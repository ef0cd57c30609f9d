// Thread descriptions: the entry points are looked up once in Kernel32.dll,
// so that the program runs unchanged on systems without them.
#include "run/thread_name.h"

#include "diag/error_text.h"
#include "platform/get_function.h"

namespace {

using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE thread, PWSTR* description);
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE thread, PCWSTR description);

struct ThreadNameEntryPoints {
    GetThreadDescriptionFn GetThreadDescription = nullptr;
    SetThreadDescriptionFn SetThreadDescription = nullptr;
    HRESULT Result = E_UNEXPECTED;
};

ThreadNameEntryPoints Resolve() {
    ThreadNameEntryPoints points;
    HMODULE kernel32 = GetModuleHandleW(L"Kernel32.dll");
    if (kernel32 != nullptr) {
        auto get = GetFunction<GetThreadDescriptionFn>(kernel32, "GetThreadDescription");
        if (get != nullptr) {
            auto set = GetFunction<SetThreadDescriptionFn>(kernel32, "SetThreadDescription");
            if (set != nullptr) {
                points.GetThreadDescription = get;
                points.SetThreadDescription = set;
                points.Result = S_OK;
                return points;
            }
        }
    }
    points.Result = LastErrorHresult();
    return points;
}

// Resolved on the first use and read-only afterwards; threads that come
// first at the same time all wait for the one resolution and see its result.
const ThreadNameEntryPoints& EntryPoints() {
    static const ThreadNameEntryPoints points = Resolve();
    return points;
}

}  // namespace

HRESULT ResolveThreadNameEntryPoints() {
    return EntryPoints().Result;
}

void SetThreadName(const wchar_t* name) {
    const ThreadNameEntryPoints& points = EntryPoints();
    // A failed lookup whose last error read 0 leaves the result at 0: the
    // entry point itself decides.
    if (points.Result != S_OK || points.SetThreadDescription == nullptr || name == nullptr) return;
    points.SetThreadDescription(GetCurrentThread(), name);
}
