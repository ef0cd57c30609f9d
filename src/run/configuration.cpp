#include "run/configuration.h"

#include <cstdlib>
#include <cwchar>
#include <new>

MonitorConfiguration g_Config;

namespace {

HANDLE NewManualResetEvent() {
    // Manual reset, initially unsignalled: once set, the event releases every waiter and stays set
    // until it is reset.
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// At the end of the process (after wmain): the events are closed through
// their owners and the lists emptied.
void ReleaseConfiguration() {
    MonitorConfiguration& config = g_Config;
    for (UniqueHandle& event : config.RecordEvents) event.reset();
    config.RunOverEvent = nullptr;
    config.BannerPrintedEvent = nullptr;
    config.SummaryPrintedEvent = nullptr;
    config.DebuggerReadyEvent = nullptr;
    config.IncludeFilters.clear();
    config.ExcludeFilters.clear();
    config.DumpComment.clear();
    config.DumpComment.shrink_to_fit();
}

// Runs during static initialisation, before wmain.
struct ConfigurationInitializer {
    ConfigurationInitializer() {
        InitializeConfiguration(g_Config);
        // Registered after g_Config was constructed, so it runs before that record's destructor
        // and the lists and string it clears still exist.
        atexit(ReleaseConfiguration);
    }
} g_ConfigurationInitializer;

}  // namespace

void InitializeConfiguration(MonitorConfiguration& config) {
    config = MonitorConfiguration{};
    HANDLE* const events[kRecordEvents] = {&config.RunOverEvent, &config.BannerPrintedEvent,
                                           &config.SummaryPrintedEvent, &config.DebuggerReadyEvent};
    for (int n = 0; n < kRecordEvents; ++n) {
        config.RecordEvents[n].reset(NewManualResetEvent());
        *events[n] = config.RecordEvents[n].get();
    }
    GetSystemInfo(&config.SystemInfo);
    InitializeCriticalSection(&config.DumpLock);
    InitializeCriticalSection(&config.ManagedLock);
}

bool UseOwnDumpFolder(MonitorConfiguration& config) {
    config.DumpFolderStorage.reset(new (std::nothrow) wchar_t[kDumpFolderChars]());
    config.DumpFolder = config.DumpFolderStorage.get();
    return config.DumpFolder != nullptr;
}

bool UseOwnDumpName(MonitorConfiguration& config) {
    config.DumpNameStorage.reset(new (std::nothrow) wchar_t[kDumpNameChars]());
    config.DumpName = config.DumpNameStorage.get();
    return config.DumpName != nullptr;
}

// Returning a pointer into the record lets a caller read or set the flag by its number.
bool* DumpKindFlag(MonitorConfiguration& config, int kind) {
    switch (kind) {
        case 1: return &config.DumpTriage;
        case 2: return &config.DumpMini;
        case 3: return &config.DumpMiniPlus;
        case 4: return &config.DumpCustom;
        case 5: return &config.DumpCallback;
        case 6: return &config.DumpFull;
        case 7: return &config.DumpFullCompressed;
        default: return nullptr;
    }
}

int ApplyDefaults(MonitorConfiguration& config) {
    int kinds = 0;
    for (int kind = 1; kind <= 7; ++kind) {
        if (*DumpKindFlag(config, kind)) ++kinds;
    }
    if (kinds == 0) {
        config.DumpMini = true;
        kinds = 1;
    }
    config.DumpKindCount = kinds;
    if (config.DumpLimit == -1) config.DumpLimit = 1;
    if (config.ThresholdSeconds == -1) config.ThresholdSeconds = 10;
    if (config.IncludeFilters.empty()) config.IncludeFilters.push_back(L"*");

    if (config.DumpFolder == nullptr || config.DumpFolder[0] == L'\0') {
        if (config.DumpFolder == nullptr) UseOwnDumpFolder(config);
        if (config.DumpFolder) {
            DWORD n = GetCurrentDirectoryW(kDumpFolderChars, config.DumpFolder);
            if (n == 0 || n >= kDumpFolderChars) config.DumpFolder[0] = L'\0';
            size_t len = wcslen(config.DumpFolder);
            // A drive root such as "C:\" loses its backslash; the naming adds
            // the separator back when it forms a path.
            if (len > 0 && config.DumpFolder[len - 1] == L'\\') config.DumpFolder[len - 1] = L'\0';
        }
    }
    if (config.DumpName == nullptr || config.DumpName[0] == L'\0') {
        if (config.DumpName == nullptr) UseOwnDumpName(config);
        if (config.DumpName) wcscpy_s(config.DumpName, kDumpNameChars, L"PROCESSNAME_YYMMDD_HHMMSS");
    }
    return 0;
}
