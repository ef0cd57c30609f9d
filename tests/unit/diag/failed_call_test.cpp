// The file-log text of a failed call: where, which call, and its code in
// the form the code has (a Win32 error in decimal, an HRESULT in hex).
#include <gtest/gtest.h>

#include "diag/failed_call.h"

TEST(FailedCallText, NamesThePlaceTheCallAndTheCode) {
    EXPECT_EQ(FailedCallText("WriteDumpWorker", "MiniDumpWriteDump", static_cast<DWORD>(ERROR_INVALID_PARAMETER)),
              "Failed: WriteDumpWorker: calling MiniDumpWriteDump: 87");
    EXPECT_EQ(FailedCallText("SetupManagedDebugging", "Initialize", E_NOINTERFACE),
              "Failed: SetupManagedDebugging: calling Initialize: 0x80004002");
    EXPECT_EQ(FailedCallText("Query", "NtQuerySystemInformation", static_cast<HRESULT>(0xC0000004)),
              "Failed: Query: calling NtQuerySystemInformation: 0xC0000004");
    EXPECT_EQ(FailedCallText(nullptr, nullptr, static_cast<DWORD>(0)), "Failed: : calling : 0");
}
