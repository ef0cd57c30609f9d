// Reference copier: reads the committed private memory of a process with
// 1 MB ReadProcessMemory calls and writes it to a file; the raw limit for a
// full dump's throughput.
//   bench_refcopy.exe <pid> <file>
// Prints "bytes <n>" and "seconds <s>".
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    DWORD pid = wcstoul(argv[1], nullptr, 10);
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!process) return 3;
    HANDLE file = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 4;
    std::vector<unsigned char> buffer(1 << 20);
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    unsigned long long total = 0;
    MEMORY_BASIC_INFORMATION info;
    for (BYTE* address = nullptr; VirtualQueryEx(process, address, &info, sizeof(info)) == sizeof(info);
         address = static_cast<BYTE*>(info.BaseAddress) + info.RegionSize) {
        if (info.State != MEM_COMMIT || info.Type != MEM_PRIVATE || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)))
            continue;
        for (SIZE_T offset = 0; offset < info.RegionSize; offset += buffer.size()) {
            SIZE_T want = info.RegionSize - offset < buffer.size() ? info.RegionSize - offset : buffer.size();
            SIZE_T got = 0;
            if (!ReadProcessMemory(process, static_cast<BYTE*>(info.BaseAddress) + offset, buffer.data(), want, &got))
                break;
            DWORD written = 0;
            WriteFile(file, buffer.data(), static_cast<DWORD>(got), &written, nullptr);
            total += written;
        }
    }
    QueryPerformanceCounter(&b);
    CloseHandle(file);
    CloseHandle(process);
    printf("bytes %llu\nseconds %.3f\n", total, double(b.QuadPart - a.QuadPart) / double(f.QuadPart));
    return 0;
}
