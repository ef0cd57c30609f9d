#include "platform/process_list.h"

#include <cstring>
#include <new>

#include "platform/get_function.h"

namespace {

constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr LONG kStatusBufferTooSmall = static_cast<LONG>(0xC0000023);
constexpr LONG kStatusBufferOverflow = static_cast<LONG>(0x80000005);

}  // namespace

NtQuerySystemInformationFn ResolveNtQuerySystemInformation() {
    return GetFunction<NtQuerySystemInformationFn>(L"ntdll.dll", "NtQuerySystemInformation");
}

bool ReadProcessRecord(const BYTE* list, ULONG size, ULONG offset, NtProcessRecord& record) {
    if (list == nullptr || offset > size || size - offset < sizeof(record)) return false;
    memcpy(&record, list + offset, sizeof(record));
    return true;
}

bool ReadThreadRecord(const BYTE* list, ULONG size, ULONG offset, ULONG index, NtThreadRecord& record) {
    if (list == nullptr || offset > size) return false;
    const size_t room = size - offset;
    const size_t at = sizeof(NtProcessRecord) + static_cast<size_t>(index) * sizeof(record);
    if (at > room || room - at < sizeof(record)) return false;
    memcpy(&record, list + offset + at, sizeof(record));
    return true;
}

bool QueryProcessList(NtQuerySystemInformationFn query, std::unique_ptr<BYTE[]>& buffer, ULONG& size) {
    // A buffer of its own, tried from the initial length.
    buffer.reset();
    size = 0;
    ULONG capacity = 0;
    if (!QueryProcessListInto(query, buffer, capacity)) {
        buffer.reset();
        return false;
    }
    size = capacity;
    return true;
}

bool QueryProcessListInto(NtQuerySystemInformationFn query, std::unique_ptr<BYTE[]>& buffer, ULONG& capacity) {
    if (query == nullptr) return false;
    if (!buffer || capacity == 0) {
        buffer.reset(new (std::nothrow) BYTE[kProcessListInitialBytes]);
        capacity = buffer ? kProcessListInitialBytes : 0;
        if (!buffer) return false;
    }
    for (;;) {
        const LONG status = query(kProcessInformationClass, buffer.get(), capacity, nullptr);
        if (status == 0) return true;
        const bool tooSmall = status == kStatusInfoLengthMismatch || status == kStatusBufferTooSmall ||
                              status == kStatusBufferOverflow;
        if (!tooSmall || capacity > kProcessListMaxBytes / 4) return false;
        const ULONG larger = capacity * 4;
        buffer.reset(new (std::nothrow) BYTE[larger]);
        // Capacity falls to 0 with a failed allocation, so the next call starts again at the
        // initial size.
        capacity = buffer ? larger : 0;
        if (!buffer) return false;
    }
}
