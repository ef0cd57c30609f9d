// Finding the target: by image name (optionally waiting for it to start),
// by the name of a service it hosts, or the image name of a given id; and
// opening it with the rights the dump engine and the debugger need.
#include "debugger/target_lookup.h"

#include <windows.h>
#include <psapi.h>
#include <shlwapi.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "diag/banner.h"
#include "diag/output.h"
#include "platform/handles.h"
#include "run/configuration.h"
#include "run/quit_state.h"
#include "run/target_state.h"

namespace {

std::wstring LowerCopy(const wchar_t* text) {
    std::wstring lower = text ? text : L"";
    for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
    return lower;
}

// The image name of this executable (the file part of its path).
std::wstring OwnExecutableName() {
    wchar_t path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return kProgramName;
    const wchar_t* slash = wcsrchr(path, L'\\');
    const wchar_t* slash2 = wcsrchr(path, L'/');
    if (slash2 && (!slash || slash2 > slash)) slash = slash2;
    return slash ? std::wstring(slash + 1) : std::wstring(path);
}

// The advice printed after a failed lookup (first line given by the caller).
void PrintNotFound(const wchar_t* firstLine) {
    PlainPrint(L"%s", firstLine);
    PlainPrint(L"Try elevating the command prompt or using Morrit to make one as SYSTEM.\n");
    PlainPrint(L"\tmorrit.exe -s -d -i cmd.exe\n");
    PlainPrint(L"\t%s ...\n\n", OwnExecutableName().c_str());
}

// True when the parent of this process is another instance of this utility,
// which has printed the waiting notice already.
bool ParentIsCorvane() {
    UniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return false;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            found = true;
            break;
        }
    }
    if (!found) return false;
    UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, parent));
    if (!process) return false;
    wchar_t image[MAX_PATH] = {};
    if (K32GetProcessImageFileNameW(process.get(), image, MAX_PATH) == 0) return false;
    return StrStrIW(image, kProgramName) != nullptr;
}

enum class PassResult { NoMatch, Found, Multiple };

// One pass over the process list: the given name matches every image name
// that begins with it, without regard to case.
PassResult SearchProcessesByName(MonitorConfiguration& config) {
    UniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return PassResult::NoMatch;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    // Every match is named, so that the operator can pick one by its id.
    std::wstring matches;
    int count = 0;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (!ImageNameMatches(entry.szExeFile, g_TargetName)) continue;
        if (count++ == 0) {
            g_TargetPid = entry.th32ProcessID;
        } else {
            matches += L", ";
        }
        matches += std::to_wstring(entry.th32ProcessID);
    }
    if (count > 1) {
        PrintBanner(config.BannerPrintedEvent);
        pmwprintf(false, true, L"Multiple processes match the specified name.\n");
        pmwprintf(false, true, L"Matching process ids: %s. Give one of them instead of the name to select that "
                               L"process.\n",
                  matches.c_str());
        return PassResult::Multiple;
    }
    return count == 1 ? PassResult::Found : PassResult::NoMatch;
}

// The id of the process hosting the active service of that name, or 0.
DWORD FindServiceProcess(const wchar_t* name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
    if (manager == nullptr) return 0;
    DWORD pid = 0;
    std::vector<BYTE> buffer;
    // Services may start between two calls, so the list can outgrow the
    // buffer again: a few rounds, each searching what did come back.
    for (int round = 0; round < 8 && pid == 0; ++round) {
        DWORD needed = 0;
        DWORD returned = 0;
        DWORD resume = 0;
        BOOL ok = EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE,
                                        buffer.empty() ? nullptr : buffer.data(),
                                        static_cast<DWORD>(buffer.size()), &needed, &returned, &resume,
                                        nullptr);
        bool moreData = !ok && GetLastError() == ERROR_MORE_DATA;
        if (returned > 0 && (ok || moreData)) {
            pid = ServiceProcessId(reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data()), returned,
                                   name);
        }
        // "needed" is the room for the entries that did not fit.
        if (!moreData || needed == 0) break;
        buffer.assign(buffer.size() + needed, 0);
    }
    CloseServiceHandle(manager);
    return pid;
}

}  // namespace

bool ImageNameMatches(const wchar_t* imageName, const wchar_t* targetName) {
    if (imageName == nullptr || targetName == nullptr) return false;
    std::wstring image = LowerCopy(imageName);
    std::wstring target = LowerCopy(targetName);
    return wcsncmp(image.c_str(), target.c_str(), target.size()) == 0;
}

DWORD ServiceProcessId(const ENUM_SERVICE_STATUS_PROCESSW* services, DWORD count, const wchar_t* name) {
    if (services == nullptr || name == nullptr) return 0;
    for (DWORD i = 0; i < count; ++i) {
        if (services[i].lpServiceName && _wcsicmp(services[i].lpServiceName, name) == 0) {
            return services[i].ServiceStatusProcess.dwProcessId;
        }
    }
    return 0;
}

bool FindTargetByName(MonitorConfiguration& config) {
    if (config.WaitForProcess && !ParentIsCorvane()) {
        PrintBanner(config.BannerPrintedEvent);
        PlainPrint(L"Waiting for process named %s...\n\n", g_TargetName);
    }

    for (;;) {
        if (SearchProcessesByName(config) == PassResult::Multiple) return false;
        if (g_TargetPid != 0) return true;
        if (!config.WaitForProcess) break;
        if (QuitRequested()) return true;
        Sleep(500);
        if (QuitRequested()) return true;
    }

    g_TargetPid = FindServiceProcess(g_TargetName);
    if (QuitRequested() || g_TargetPid != 0) return true;

    PrintBanner(config.BannerPrintedEvent);
    PrintNotFound(L"No process matching the specified name can be found.\n");
    return false;
}

bool FindTargetNameById(MonitorConfiguration& config) {
    UniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return false;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == g_TargetPid) {
            // The copy lives until the process ends, like the name it replaces.
            wchar_t* copy = _wcsdup(entry.szExeFile);
            if (copy) g_TargetName = copy;
            break;
        }
    }
    snapshot.reset();

    if (g_TargetName != nullptr) return true;
    PrintBanner(config.BannerPrintedEvent);
    PrintNotFound(L"No process matching the specified PID can be found.\n");
    return false;
}

HANDLE OpenTarget(MonitorConfiguration& config, DWORD processId) {
    (void)config;
    return OpenProcess(kTargetAccess, FALSE, processId);
}
