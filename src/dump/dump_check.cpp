// The check of a written dump: header, stream directory and memory lists
// inside the file, and a target that lived through the write.
#include "dump/dump_check.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "diag/output.h"

namespace {

constexpr ULONG32 kMinidumpSignature = 0x504D444D;  // "MDMP"
constexpr ULONG32 kMinidumpVersion = 0xA793;        // low word of Version
constexpr DWORD kHeaderBytes = 32;
constexpr DWORD kDirectoryEntryBytes = 12;
constexpr ULONG32 kMemoryListStream = 5;
constexpr ULONG32 kMemory64ListStream = 9;
constexpr ULONG64 kDescriptorBytes = 16;  // both memory descriptor forms

const wchar_t kNotWhole[] = L"The dump file is not whole: ";

DumpCheckResult Fail(DWORD error, const std::wstring& reason) {
    DumpCheckResult result;
    result.Whole = false;
    result.Error = error;
    result.Reason = kNotWhole + reason;
    return result;
}

DumpCheckResult Truncated(const std::wstring& what, ULONG64 end, ULONG64 fileSize) {
    return Fail(ERROR_HANDLE_EOF, FormatText(L"%s ends at byte %I64u of a file of %I64u bytes.\n", what.c_str(),
                                             end, fileSize));
}

ULONG32 Get32(const BYTE* at) {
    ULONG32 value;
    memcpy(&value, at, sizeof(value));
    return value;
}

ULONG64 Get64(const BYTE* at) {
    ULONG64 value;
    memcpy(&value, at, sizeof(value));
    return value;
}

bool ReadBlock(DumpByteReader read, void* context, ULONG64 offset, ULONG64 bytes, std::vector<BYTE>& block) {
    if (bytes > 0xFFFFFFFFull) return false;
    block.assign(static_cast<size_t>(bytes), 0);
    return bytes == 0 || read(context, offset, block.data(), static_cast<DWORD>(bytes));
}

DumpCheckResult Unreadable(ULONG64 offset) {
    return Fail(ERROR_READ_FAULT, FormatText(L"it cannot be read back at byte %I64u.\n", offset));
}

// Memory list: a count, then (start, size, rva) per range, each range's data inside the file.
DumpCheckResult CheckMemoryList(DumpByteReader read, void* context, ULONG64 rva, ULONG64 fileSize) {
    if (rva + 4 > fileSize) return Truncated(L"the memory list", rva + 4, fileSize);
    std::vector<BYTE> block;
    if (!ReadBlock(read, context, rva, 4, block)) return Unreadable(rva);
    const ULONG64 count = Get32(block.data());
    const ULONG64 end = rva + 4 + count * kDescriptorBytes;
    if (end > fileSize) return Truncated(L"the memory list", end, fileSize);
    if (!ReadBlock(read, context, rva + 4, count * kDescriptorBytes, block)) return Unreadable(rva + 4);
    for (ULONG64 i = 0; i < count; ++i) {
        const BYTE* descriptor = block.data() + i * kDescriptorBytes;
        const ULONG64 size = Get32(descriptor + 8);
        const ULONG64 dataEnd = Get32(descriptor + 12) + size;
        if (size != 0 && dataEnd > fileSize)
            return Truncated(FormatText(L"memory range %I64u of %I64u", i + 1, count), dataEnd, fileSize);
    }
    return DumpCheckResult{};
}

// Full-memory list: a count and the start of the data, then (start, size)
// per range; the data of all ranges follows from that start, in order.
DumpCheckResult CheckMemory64List(DumpByteReader read, void* context, ULONG64 rva, ULONG64 fileSize) {
    if (rva + 16 > fileSize) return Truncated(L"the full-memory list", rva + 16, fileSize);
    std::vector<BYTE> block;
    if (!ReadBlock(read, context, rva, 16, block)) return Unreadable(rva);
    const ULONG64 count = Get64(block.data());
    const ULONG64 baseRva = Get64(block.data() + 8);
    if (count > fileSize / kDescriptorBytes)
        return Fail(ERROR_HANDLE_EOF, FormatText(L"its full-memory list counts %I64u ranges, more than a file of "
                                                 L"%I64u bytes can hold.\n",
                                                 count, fileSize));
    const ULONG64 end = rva + 16 + count * kDescriptorBytes;
    if (end > fileSize) return Truncated(L"the full-memory list", end, fileSize);
    if (baseRva > fileSize) return Truncated(L"the memory data", baseRva, fileSize);
    if (!ReadBlock(read, context, rva + 16, count * kDescriptorBytes, block)) return Unreadable(rva + 16);
    ULONG64 dataEnd = baseRva;
    for (ULONG64 i = 0; i < count; ++i) {
        const ULONG64 size = Get64(block.data() + i * kDescriptorBytes + 8);
        dataEnd = size > ~0ull - dataEnd ? ~0ull : dataEnd + size;
    }
    if (dataEnd > fileSize)
        return Fail(ERROR_HANDLE_EOF, FormatText(L"its full-memory list describes data up to byte %I64u, but the "
                                                 L"file has %I64u bytes.\n",
                                                 dataEnd, fileSize));
    return DumpCheckResult{};
}

struct FileReader {
    HANDLE File;
};

bool ReadFromFile(void* context, ULONG64 offset, void* buffer, DWORD bytes) {
    auto* reader = static_cast<FileReader*>(context);
    BYTE* out = static_cast<BYTE*>(buffer);
    while (bytes > 0) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (!ReadFile(reader->File, out, bytes, &got, &at) || got == 0) return false;
        out += got;
        offset += got;
        bytes -= got;
    }
    return true;
}

}  // namespace

DumpCheckResult CheckDumpLayout(DumpByteReader read, void* context, ULONG64 fileSize) {
    if (fileSize < kHeaderBytes)
        return Fail(ERROR_HANDLE_EOF, FormatText(L"it has %I64u bytes, fewer than a dump header.\n", fileSize));
    std::vector<BYTE> header;
    if (!ReadBlock(read, context, 0, kHeaderBytes, header)) return Unreadable(0);
    if (Get32(header.data()) != kMinidumpSignature || (Get32(header.data() + 4) & 0xFFFF) != kMinidumpVersion)
        return Fail(ERROR_FILE_CORRUPT, L"it does not begin with a minidump header.\n");

    const ULONG64 streams = Get32(header.data() + 8);
    const ULONG64 directory = Get32(header.data() + 12);
    const ULONG64 directoryEnd = directory + streams * kDirectoryEntryBytes;
    if (directoryEnd > fileSize) return Truncated(L"the stream directory", directoryEnd, fileSize);

    std::vector<BYTE> entries;
    if (!ReadBlock(read, context, directory, streams * kDirectoryEntryBytes, entries)) return Unreadable(directory);
    for (ULONG64 i = 0; i < streams; ++i) {
        const BYTE* entry = entries.data() + i * kDirectoryEntryBytes;
        const ULONG32 type = Get32(entry);
        const ULONG64 size = Get32(entry + 4);
        const ULONG64 rva = Get32(entry + 8);
        if (size == 0) continue;
        if (rva + size > fileSize)
            return Truncated(FormatText(L"stream %I64u (type %u)", i + 1, type), rva + size, fileSize);
        DumpCheckResult list;
        if (type == kMemoryListStream) list = CheckMemoryList(read, context, rva, fileSize);
        if (type == kMemory64ListStream) list = CheckMemory64List(read, context, rva, fileSize);
        if (!list.Whole) return list;
    }
    return DumpCheckResult{};
}

// What a library writes for the compression bit (0x04000000, beyond the
// documented MINIDUMP_TYPE values) is not documented. Known, whatever the
// format: a dump has bytes; a file that reads as a whole plain minidump is
// whole (Wine's library ignores the bit and writes a plain Full dump); and
// a volume left without room after a write the library called successful
// means its writes ran out of space. Not known: whether the file begins with
// a minidump header at all, whether its directory gives compressed or
// uncompressed sizes, where and how long its memory data is. So a file that
// does not read as a whole plain minidump is kept, unless the volume is full.
DumpCheckResult CheckCompressedDump(const DumpCheckResult& plain, ULONG64 fileSize, ULONG64 availableAfter) {
    if (plain.Whole || fileSize == 0) return plain;
    if (availableAfter > 0) return DumpCheckResult{};
    std::wstring found = plain.Reason.rfind(kNotWhole, 0) == 0 ? plain.Reason.substr(wcslen(kNotWhole)) : plain.Reason;
    while (!found.empty() && (found.back() == L'\n' || found.back() == L'.')) found.pop_back();
    return Fail(ERROR_DISK_FULL, L"the dump folder's volume is full, and the file does not read as a whole "
                                 L"minidump (" + found + L").\n");
}

DumpCheckResult CheckDumpFile(HANDLE file, bool compressed, ULONG64 availableAfter) {
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file, &size)) {
        return Fail(GetLastError(), L"its size cannot be read.\n");
    }
    FileReader reader = {file};
    const ULONG64 fileSize = static_cast<ULONG64>(size.QuadPart);
    const DumpCheckResult plain = CheckDumpLayout(ReadFromFile, &reader, fileSize);
    return compressed ? CheckCompressedDump(plain, fileSize, availableAfter) : plain;
}

bool ProcessRunning(HANDLE process) {
    return process != nullptr && process != INVALID_HANDLE_VALUE && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

ULONG64 SystemClockNow() {
    // The coarse clock on purpose: the system dates a process's exit with
    // it, so an exit after this reading is never dated before it. (The
    // precise clock runs ahead of it by up to one tick.)
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    return (static_cast<ULONG64>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

DumpCheckResult CheckTargetLived(bool runningBefore, HANDLE process, ULONG64 returnedAt) {
    if (!runningBefore || process == nullptr || process == INVALID_HANDLE_VALUE) return DumpCheckResult{};
    if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return DumpCheckResult{};
    // It has ended; whether before the library's return decides. An exit
    // dated in the same clock tick as the return counts as after it.
    FILETIME created = {}, exited = {}, kernel = {}, user = {};
    if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        const ULONG64 exitTime = (static_cast<ULONG64>(exited.dwHighDateTime) << 32) | exited.dwLowDateTime;
        if (exitTime != 0 && exitTime >= returnedAt) return DumpCheckResult{};
    }
    DumpCheckResult result;
    result.Whole = false;
    result.Error = ERROR_PROCESS_ABORTED;
    result.Reason = L"Target process ended while the dump was written.\n";
    return result;
}
