// The typed look-up of an optional entry point: GetProcAddress and the cast
// to the entry point's type in one place. Null when the module or the
// export is missing (the last error then says why).
#pragma once

#include <windows.h>

template <class Fn>
Fn GetFunction(HMODULE module, const char* name) {
    if (module == nullptr) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The same in a module already loaded into the process (kernel32.dll,
// ntdll.dll), which is not loaded here.
template <class Fn>
Fn GetFunction(const wchar_t* loadedModule, const char* name) {
    return GetFunction<Fn>(GetModuleHandleW(loadedModule), name);
}
