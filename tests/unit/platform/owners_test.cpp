// The small owners: a scoped lock leaves its section on every way out, a
// registry key is closed by its owner once and only once, and the typed
// look-up of an entry point finds what is there and nothing else.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <thread>

#include "platform/com_ref.h"
#include "platform/critical_section.h"
#include "platform/get_function.h"
#include "platform/heap_memory.h"
#include "platform/registry_key.h"

namespace {

// Whether another thread could enter the section now.
bool FreeForAnotherThread(CRITICAL_SECTION& section) {
    bool entered = false;
    std::thread other([&] {
        entered = TryEnterCriticalSection(&section) != FALSE;
        if (entered) LeaveCriticalSection(&section);
    });
    other.join();
    return entered;
}

int LockedWork(CriticalSection& section, bool leaveEarly, bool& heldInside) {
    ScopedLock lock(section);
    heldInside = !FreeForAnotherThread(section.get());
    if (leaveEarly) return 1;
    return 2;
}

TEST(ScopedLock, HoldsTheSectionForItsScopeAndLeavesOnEveryWayOut) {
    CriticalSection section;
    ASSERT_TRUE(FreeForAnotherThread(section.get()));
    for (bool leaveEarly : {false, true}) {
        bool heldInside = false;
        EXPECT_EQ(LockedWork(section, leaveEarly, heldInside), leaveEarly ? 1 : 2);
        EXPECT_TRUE(heldInside) << leaveEarly;
        EXPECT_TRUE(FreeForAnotherThread(section.get())) << leaveEarly;
    }
    // Nested on one thread, as a section allows: the outer scope still holds it.
    {
        ScopedLock outer(section);
        { ScopedLock inner(section.get()); }
        EXPECT_FALSE(FreeForAnotherThread(section.get()));
    }
    EXPECT_TRUE(FreeForAnotherThread(section.get()));
}

constexpr const wchar_t* kTestKey = L"Software\\Corvane unit tests\\registry key owner";

bool KeyIsOpen(HKEY key) {
    DWORD values = 0;
    return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                            nullptr, nullptr) == ERROR_SUCCESS;
}

TEST(UniqueRegistryKey, ClosesWhatItHoldsOnceAndHandsOnWhatItReleases) {
    HKEY raw = nullptr;
    {
        UniqueRegistryKey key;
        EXPECT_FALSE(key);
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_READ, nullptr, key.put(), nullptr),
                  ERROR_SUCCESS);
        ASSERT_TRUE(key);
        raw = key.get();
        EXPECT_TRUE(KeyIsOpen(raw));
        // Moved on, the key has one owner still.
        UniqueRegistryKey moved(std::move(key));
        EXPECT_FALSE(key);
        EXPECT_EQ(moved.get(), raw);
    }
    EXPECT_FALSE(KeyIsOpen(raw));

    UniqueRegistryKey key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kTestKey, 0, KEY_READ, key.put()), ERROR_SUCCESS);
    raw = key.release();
    EXPECT_FALSE(key);
    key.reset();
    EXPECT_TRUE(KeyIsOpen(raw));
    { UniqueRegistryKey adopted(raw); }
    EXPECT_FALSE(KeyIsOpen(raw));
    RegDeleteKeyW(HKEY_CURRENT_USER, kTestKey);
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Corvane unit tests");
}

// A COM object that counts its references.
class Counted : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    ULONG references = 1;
};

TEST(ComRef, AMovedReferenceIsReleasedOnceByItsLastOwner) {
    Counted object;
    {
        ComRef<Counted> first(&object);
        ComRef<Counted> second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), &object);
        ComRef<Counted> third;
        third = std::move(second);
        EXPECT_EQ(object.references, 1u);
        // Taking another object releases the one held.
        Counted other;
        third = ComRef<Counted>(&other);
        EXPECT_EQ(object.references, 0u);
        EXPECT_EQ(other.references, 1u);
        third.reset();
        EXPECT_EQ(other.references, 0u);
    }
    EXPECT_EQ(object.references, 0u);
}

TEST(HeapMemory, BlocksGoBackToTheirAllocator) {
    // The parsed command line comes from LocalAlloc: a block LocalFree takes.
    int count = 0;
    UniqueLocalMemory<LPWSTR> argv(CommandLineToArgvW(L"corvane.exe -ma 42", &count));
    ASSERT_TRUE(argv);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(argv.get()[2], L"42");
    UniqueCMemory<wchar_t> copy(_wcsdup(L"text"));
    ASSERT_TRUE(copy);
    wchar_t* raw = copy.release();
    EXPECT_FALSE(copy);
    copy.reset(raw);
    EXPECT_STREQ(copy.get(), L"text");
}

using GetCurrentProcessIdFn = DWORD(WINAPI*)();

TEST(GetFunction, FindsAnExportTypedAndNothingElse) {
    auto byName = GetFunction<GetCurrentProcessIdFn>(L"kernel32.dll", "GetCurrentProcessId");
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName(), GetCurrentProcessId());
    EXPECT_EQ(GetFunction<GetCurrentProcessIdFn>(GetModuleHandleW(L"kernel32.dll"), "GetCurrentProcessId"), byName);

    SetLastError(0);
    EXPECT_EQ(GetFunction<GetCurrentProcessIdFn>(L"kernel32.dll", "NoSuchExportAnywhere"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // A module that is not loaded is not loaded by the look-up.
    EXPECT_EQ(GetFunction<GetCurrentProcessIdFn>(L"corvane-no-such-module.dll", "GetCurrentProcessId"), nullptr);
    EXPECT_EQ(GetFunction<GetCurrentProcessIdFn>(static_cast<HMODULE>(nullptr), "GetCurrentProcessId"), nullptr);
}

}  // namespace
