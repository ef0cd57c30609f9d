// Name matching of the target lookup: image-name prefixes and service names.
#include <gtest/gtest.h>

#include "debugger/target_lookup.h"

namespace {

// The comparison ignores case and runs from the start of the image name. A target longer than the
// image name cannot match, and an empty target matches any image name.
TEST(ImageNameMatches, GivenNameMatchesEveryImageNameThatBeginsWithIt) {
    struct Case {
        const wchar_t* image;
        const wchar_t* target;
        bool matches;
    } cases[] = {
        {L"notepad.exe", L"notepad", true},
        {L"notepad.exe", L"note", true},
        {L"notepad.exe", L"notepad.exe", true},
        {L"NotePad.EXE", L"nOTEPAD", true},
        {L"notes.exe", L"note", true},
        {L"notepad.exe", L"notepad.exe.bak", false},
        {L"notepad.exe", L"otepad", false},
        {L"note", L"notepad", false},
        {L"", L"x", false},
        {L"anything.exe", L"", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ImageNameMatches(c.image, c.target), c.matches) << testing::PrintToString(c.image) << " / "
                                                                  << testing::PrintToString(c.target);
    }
    // A null on either side is no match, unlike the empty target above.
    EXPECT_FALSE(ImageNameMatches(nullptr, L"x"));
    EXPECT_FALSE(ImageNameMatches(L"x", nullptr));
}

// The structure's string members are not const, hence the casts. The entry keeps the pointers and
// not copies, so the strings must outlive it; the callers pass literals.
ENUM_SERVICE_STATUS_PROCESSW Service(const wchar_t* name, const wchar_t* display, DWORD pid) {
    ENUM_SERVICE_STATUS_PROCESSW entry = {};
    entry.lpServiceName = const_cast<wchar_t*>(name);
    entry.lpDisplayName = const_cast<wchar_t*>(display);
    entry.ServiceStatusProcess.dwProcessId = pid;
    return entry;
}

// The result 0 stands for "not found". PLUGPLAY fits the entries with ids 52 and 60 and takes the
// earlier. The entry without a name must be stepped over, since RpcSs comes after it.
TEST(ServiceProcessId, ServiceNameComparedWholeWithoutCaseFirstWins) {
    ENUM_SERVICE_STATUS_PROCESSW services[] = {
        Service(L"Eventlog", L"Event Log", 40),
        Service(L"PlugPlay", L"Plug and Play", 52),
        Service(L"plugplay", L"Second", 60),
        Service(nullptr, L"No name", 70),
        Service(L"RpcSs", L"Remote Procedure Call (RPC)", 64),
    };
    EXPECT_EQ(ServiceProcessId(services, 5, L"PLUGPLAY"), 52u);
    EXPECT_EQ(ServiceProcessId(services, 5, L"rpcss"), 64u);
    EXPECT_EQ(ServiceProcessId(services, 5, L"Plug"), 0u);            // no prefix matching for services
    EXPECT_EQ(ServiceProcessId(services, 5, L"Event Log"), 0u);       // display names do not count
    EXPECT_EQ(ServiceProcessId(services, 1, L"PlugPlay"), 0u);        // only `count` entries are read
    // An empty list may come with a null pointer.
    EXPECT_EQ(ServiceProcessId(nullptr, 0, L"PlugPlay"), 0u);
    EXPECT_EQ(ServiceProcessId(services, 5, nullptr), 0u);
}

}  // namespace
