// The bound on a dump folder (-keep N): after a dump is whole, the oldest of
// this program's dumps of the same image beyond the newest N are deleted.
//
// The age of a dump is the last write time of its files, not the time in
// its name: that time exists in every mask, is kept in UTC (the name's is
// local time, which goes back an hour when summer time ends, and has a
// two-digit year), and is written when the dump is, so it orders the dumps
// as they were taken. A copy of an older dump keeps its write time and
// stays as old as it is.
#include "dump/dump_keep.h"

#include <algorithm>
#include <map>

#include "diag/error_text.h"
#include "dump/dump_file.h"
#include "dump/dump_request.h"
#include "platform/critical_section.h"
#include "platform/handles.h"
#include "run/configuration.h"
#include "run/target_state.h"

namespace {

// One dump: the files that share base and collision number.
struct DumpGroup {
    std::wstring Key;
    ULONG64 WriteTime = 0;
    std::vector<std::wstring> Names;
    bool New = false;
    bool InProgress = false;
};

std::wstring FilePart(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool SameNameNoCase(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

bool IsOneOf(const std::wstring& name, const std::vector<std::wstring>& names) {
    for (const std::wstring& candidate : names) {
        if (SameNameNoCase(name, candidate)) return true;
    }
    return false;
}

ULONG64 Ticks(const FILETIME& time) {
    return (static_cast<ULONG64>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The folder's files (no folders, no links), or false with the error.
bool ListFolder(const std::wstring& folder, std::vector<FolderFile>& files, DWORD& error) {
    WIN32_FIND_DATAW data = {};
    const std::wstring pattern = folder + L"\\*";
    UniqueFindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
    if (!find) {
        error = GetLastError();
        return false;
    }
    do {
        if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        files.push_back(FolderFile{data.cFileName, Ticks(data.ftLastWriteTime)});
    } while (FindNextFileW(find.get(), &data));
    error = GetLastError();
    return error == ERROR_NO_MORE_FILES;
}

// Deletes one file through a handle that no one else holds: a dump that is
// still being written, or that someone has open, is left. ERROR_SUCCESS or
// the error.
DWORD DeleteUnusedFile(const std::wstring& path) {
    const UniqueFileHandle file(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return GetLastError();
    // Marked for deletion, the file goes when its one handle is closed.
    if (!KeepDumpFile(file.get(), false)) return GetLastError();
    return ERROR_SUCCESS;
}

// Two requests of a run (-r with a count) do not prune at the same time.
SRWLOCK g_KeepLock = SRWLOCK_INIT;

}  // namespace

std::vector<std::wstring> ChooseDumpFilesToDelete(const DumpNameMatcher& matcher,
                                                  const std::vector<FolderFile>& files,
                                                  const std::vector<std::wstring>& newDumpNames,
                                                  const std::vector<std::wstring>& inProgressNames, int keep) {
    std::map<std::wstring, DumpGroup> groups;
    for (const FolderFile& file : files) {
        std::wstring key;
        if (!MatchDumpFileName(matcher, file.Name, &key)) continue;
        DumpGroup& group = groups[key];
        group.Key = key;
        group.WriteTime = std::max(group.WriteTime, file.WriteTime);
        group.Names.push_back(file.Name);
        if (IsOneOf(file.Name, newDumpNames)) group.New = true;
        if (IsOneOf(file.Name, inProgressNames)) group.InProgress = true;
    }

    // The new dump counts as one of those kept even when its files are
    // gone already (queued to error reporting).
    std::vector<const DumpGroup*> older;
    int kept = 1;
    for (const auto& [key, group] : groups) {
        if (group.New || group.InProgress) continue;
        older.push_back(&group);
    }
    std::sort(older.begin(), older.end(), [](const DumpGroup* a, const DumpGroup* b) {
        if (a->WriteTime != b->WriteTime) return a->WriteTime > b->WriteTime;
        return a->Key > b->Key;
    });

    std::vector<const DumpGroup*> doomed;
    for (const DumpGroup* group : older) {
        if (kept < keep) {
            ++kept;
        } else {
            doomed.push_back(group);
        }
    }

    std::vector<std::wstring> names;
    for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) {
        std::vector<std::wstring> groupNames = (*it)->Names;
        std::sort(groupNames.begin(), groupNames.end());
        for (const std::wstring& name : groupNames) {
            // Never a name of the new dump, whatever group it fell in.
            if (!IsOneOf(name, newDumpNames)) names.push_back(name);
        }
    }
    return names;
}

void KeepDumpsBounded(CCorvaneWriteDump* request) {
    if (request == nullptr) return;
    const MonitorConfiguration& config = *request->Configuration;
    if (config.KeepDumps <= 0) return;

    const DumpNameMatcher matcher = MakeDumpNameMatcher(config.DumpName, g_TargetName);
    if (!matcher.Usable) {
        PrintDumpStatus(request, L"keep",
                        L"No older dump was deleted (-keep): the dump names do not carry the process name, so "
                        L"this image's dumps cannot be told from others.\n");
        return;
    }

    std::wstring folder = config.DumpFolder != nullptr && config.DumpFolder[0] != L'\0' ? config.DumpFolder : L".";
    if (folder.back() == L'\\') folder.pop_back();

    std::vector<std::wstring> newNames;
    for (const std::unique_ptr<DumpFile>& file : request->Files) {
        if (!file) continue;
        newNames.push_back(FilePart(file->DumpPath));
        newNames.push_back(FilePart(file->KernelPath));
        newNames.push_back(FilePart(file->ClonePath));
    }

    // The dumps of this run still being written (the next request may have
    // named its files already) are theirs to bound when they are whole.
    std::vector<std::wstring> inProgress;
    for (const std::wstring& path : OpenDumpFilePaths()) inProgress.push_back(FilePart(path));

    const ScopedExclusiveLock pruning(g_KeepLock);
    std::vector<FolderFile> files;
    DWORD error = ERROR_SUCCESS;
    if (!ListFolder(folder, files, error)) {
        PrintDumpStatus(request, L"keep", L"No older dump was deleted (-keep): the dump folder %s could not be read:\n",
                        folder.c_str());
        PrintErrorText(error);
        return;
    }

    const std::vector<std::wstring> doomed = ChooseDumpFilesToDelete(matcher, files, newNames, inProgress, config.KeepDumps);
    const wchar_t* dumps = config.KeepDumps == 1 ? L"dump" : L"dumps";
    for (const std::wstring& name : doomed) {
        const std::wstring path = folder + L"\\" + name;
        const DWORD failure = DeleteUnusedFile(path);
        if (failure == ERROR_SUCCESS) {
            PrintDumpStatus(request, L"keep", L"Deleted %s, older than the newest %d %s of %s (-keep).\n",
                            path.c_str(), config.KeepDumps, dumps, g_TargetName);
        } else {
            PrintDumpStatus(request, L"keep", L"Could not delete %s, older than the newest %d %s of %s; it stays:\n",
                            path.c_str(), config.KeepDumps, dumps, g_TargetName);
            PrintErrorText(failure);
        }
    }
}
