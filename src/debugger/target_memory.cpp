/*
 * Reads target memory in at most two attempts, the second stopping at the first page boundary.
 */
#include "debugger/target_memory.h"

SIZE_T ReadTargetBounded(HANDLE process, ULONG_PTR address, void* buffer, SIZE_T size) {
    SIZE_T read = 0;
    if (ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), buffer, size, &read)) return read;
    // At 0x5FF0 this gives 0x10 bytes.
    const SIZE_T toPageEnd = 0x1000 - (address & 0xFFF);
    if (toPageEnd >= size) return 0;
    read = 0;
    if (ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), buffer, toPageEnd, &read)) return read;
    return 0;
}
