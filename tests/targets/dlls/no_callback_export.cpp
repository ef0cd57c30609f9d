// A library for -md that lacks the MiniDumpCallbackRoutine export.
#include <windows.h>

extern "C" __declspec(dllexport) BOOL CALLBACK SomeOtherRoutine(PVOID, PVOID, PVOID) {
    return TRUE;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
