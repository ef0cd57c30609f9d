// The reference monitor: the two system-information queries a CPU sample
// needs, once a second, and nothing else.
//   bench_refmonitor.exe <pid>
// Each second it asks for the processor times and for the process list (into
// one buffer kept between samples), finds <pid> in the list and sums its
// threads' times. It ends when the event CorvaneBenchRefMonitor-<pid> is set.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using QueryFn = LONG(NTAPI*)(ULONG infoClass, PVOID buffer, ULONG length, PULONG returned);

template <typename T>
T Read(const BYTE* p, size_t offset) {
    T value;
    memcpy(&value, p + offset, sizeof(T));
    return value;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    DWORD pid = static_cast<DWORD>(wcstoul(argv[1], nullptr, 10));
    auto query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return 1;
    wchar_t name[64];
    _snwprintf(name, 63, L"CorvaneBenchRefMonitor-%lu", pid);
    name[63] = L'\0';
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, name);
    if (stop == nullptr) return 1;

    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const ULONG perfBytes = info.dwNumberOfProcessors * 48;
    std::unique_ptr<BYTE[]> perf(new BYTE[perfBytes]);
    ULONG capacity = 64000;
    std::unique_ptr<BYTE[]> list(new BYTE[capacity]);
    wprintf(L"ready\n");
    fflush(stdout);

    LONGLONG sink = 0;
    do {
        ULONG returned = 0;
        query(8, perf.get(), perfBytes, &returned);
        for (ULONG i = 0; i + 48 <= returned; i += 48) sink += Read<LONGLONG>(perf.get() + i, 8);
        while (query(5, list.get(), capacity, &returned) != 0) {
            capacity *= 4;
            list.reset(new BYTE[capacity]);
        }
        for (size_t offset = 0;;) {
            const BYTE* record = list.get() + offset;
            if (static_cast<DWORD>(Read<ULONG_PTR>(record, 80)) == pid) {
                ULONG threads = Read<ULONG>(record, 4);
                for (ULONG t = 0; t < threads; ++t) sink += Read<LONGLONG>(record + 256 + t * 80, 0);
                break;
            }
            ULONG next = Read<ULONG>(record, 0);
            if (next == 0) break;
            offset += next;
        }
    } while (WaitForSingleObject(stop, 1000) == WAIT_TIMEOUT);
    CloseHandle(stop);
    return sink == -1 ? 3 : 0;
}
