// A DLL of crash_site.exe with two functions whose first instruction
// faults: a write to address 0 and a read from address 0xBAD0 (both in the
// lowest 64 KB, which is never mapped). The exception address of each fault
// is therefore the function's own address.
#include <windows.h>

extern "C" __declspec(dllexport) __attribute__((naked)) void CrashSiteLibWrite() {
    __asm__("movl $1, 0x0\n\tret");
}

extern "C" __declspec(dllexport) __attribute__((naked)) void CrashSiteLibRead() {
    __asm__("movl 0xBAD0, %eax\n\tret");
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
