// Scratch space of the unit tests under the temporary folder: its path, fresh
// names, scratch folders and files, the names of the files in a folder, and
// removing a folder with what it holds.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

// The temporary folder as GetTempPathW gives it, ending in a backslash.
inline std::wstring TempPath() {
    wchar_t buffer[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, buffer);
    return buffer;
}

// The temporary folder without its closing backslash, as a folder argument
// is written.
inline std::wstring TempFolder() {
    std::wstring folder = TempPath();
    if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    return folder;
}

// "<temporary folder><tag>-<pid>-<n>": a name that no other test program and
// no earlier test of this one has used (n counts the names made here).
inline std::wstring FreshTempName(const wchar_t* tag) {
    static LONG counter = 0;
    return TempPath() + tag + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(InterlockedIncrement(&counter));
}

// Makes a fresh scratch folder (FreshTempName) and returns its path; the
// test removes it with RemoveFolderAndFiles.
inline std::wstring MakeScratchFolder(const wchar_t* tag) {
    std::wstring folder = FreshTempName(tag);
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// A new empty file in the temporary folder, named by the system after
// `prefix` (GetTempFileNameW); the test deletes it.
inline std::wstring MakeTempFile(const wchar_t* prefix) {
    wchar_t path[MAX_PATH] = {};
    GetTempFileNameW(TempPath().c_str(), prefix, 0, path);
    return path;
}

// The names of the plain files in `folder` (not its subfolders), sorted.
inline std::vector<std::wstring> FilesIn(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

// Deletes the plain files of `folder`, then the folder itself.
inline void RemoveFolderAndFiles(const std::wstring& folder) {
    for (const std::wstring& name : FilesIn(folder)) DeleteFileW((folder + L"\\" + name).c_str());
    RemoveDirectoryW(folder.c_str());
}

// A scratch folder (MakeScratchFolder) removed with its files when it goes.
class ScratchFolder {
public:
    explicit ScratchFolder(const wchar_t* tag) : path_(MakeScratchFolder(tag)) {}
    ~ScratchFolder() { RemoveFolderAndFiles(path_); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::wstring& Path() const { return path_; }
    std::vector<std::wstring> Files() const { return FilesIn(path_); }

private:
    std::wstring path_;
};
