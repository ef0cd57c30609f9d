// A small DLL that exception_raiser loads and unloads on cue, for the module
// load and unload triggers.
#include <windows.h>

extern "C" __declspec(dllexport) int ProbeValue() {
    return 42;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
