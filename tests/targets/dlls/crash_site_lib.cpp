// A DLL of crash_site.exe with two functions that fault a few instructions
// after their start: a write to address 0 and a read from address 0xBAD0
// (both in the lowest 64 KB, which is never mapped). CrashSiteLibFaultLine
// tells the source line of each faulting instruction, so that a reader of
// the DLL's debug information can be checked against the source. Each asm
// statement is a line of its own in the line table.
#include <windows.h>

static constexpr int kWriteFaultLine = __LINE__ + 3;  // the movl below
extern "C" __declspec(dllexport) __attribute__((naked)) void CrashSiteLibWrite() {
    __asm__("xorl %eax, %eax\n\tincl %eax");
    __asm__("movl %eax, 0x0");
    __asm__("ret");
}

static constexpr int kReadFaultLine = __LINE__ + 3;  // the movl below
extern "C" __declspec(dllexport) __attribute__((naked)) void CrashSiteLibRead() {
    __asm__("xorl %eax, %eax\n\tincl %eax");
    __asm__("movl 0xBAD0, %eax");
    __asm__("ret");
}

// 1: the write's faulting line, 2: the read's; 0 for anything else.
extern "C" __declspec(dllexport) int CrashSiteLibFaultLine(int which) {
    return which == 1 ? kWriteFaultLine : which == 2 ? kReadFaultLine : 0;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
