// The managed callbacks against the stand-in debugging objects
// (tests/fakes/cordebug): reading an exception's type and message, the
// exception line, the continues every callback owes the platform, the two
// interface views, the unmanaged callback's out-of-band and in-band roads,
// and the version shown.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "debugger/managed_callbacks.h"
#include "debugger/managed_setup.h"
#include "run/configuration.h"
#include "fake_cordebug.h"
#include "../support/stdout_capture.h"

namespace {

// One object to read and what each reader should find. An empty optional means that nothing could
// be read, which is different from an empty text.
struct ReadCase {
    const char* what;
    FakeExceptionSpec spec;
    std::optional<std::wstring> type;
    std::optional<std::wstring> message;
};

// The defaults describe an ordinary exception object: a class value that inherits from
// System.Exception. The last two arguments switch these traits off.
FakeExceptionSpec Spec(const wchar_t* type, bool hasMessage, const wchar_t* message, bool classValue = true,
                       bool inherits = true) {
    FakeExceptionSpec spec;
    spec.Type = type;
    spec.HasMessage = hasMessage;
    spec.Message = message;
    spec.ClassValue = classValue;
    spec.InheritsSystemException = inherits;
    return spec;
}

TEST(ManagedException, TypeAndMessageAreReadFromTheObject) {
    // The two readers are independent: the value that is no class gives no type but still gives
    // its message. The message is looked for in System.Exception, so Odd.Thing, which does not
    // inherit from it, yields none although the object carries "hidden". An empty message counts
    // as no message, just like a null field.
    const ReadCase cases[] = {
        {"derived type with message", Spec(L"System.InvalidOperationException", true, L"Bad state"),
         L"System.InvalidOperationException", L"Bad state"},
        {"System.Exception itself", Spec(L"System.Exception", true, L"plain"), L"System.Exception", L"plain"},
        {"null message field", Spec(L"System.ArgumentException", false, L""), L"System.ArgumentException",
         std::nullopt},
        {"empty message", Spec(L"System.ArgumentException", true, L""), L"System.ArgumentException", std::nullopt},
        {"System.Exception not in the hierarchy", Spec(L"Odd.Thing", true, L"hidden", true, false), L"Odd.Thing",
         std::nullopt},
        {"not a class value", Spec(L"System.Int32", true, L"x", false), std::nullopt, L"x"},
    };
    for (const ReadCase& c : cases) {
        ICorDebugValue* value = NewFakeExceptionValue(c.spec);
        EXPECT_EQ(GetManagedExceptionType(value), c.type) << c.what;
        EXPECT_EQ(GetManagedExceptionMessage(value), c.message) << c.what;
        // The test holds the one reference it was given. A count of zero here shows that both
        // readers released whatever they took on the way.
        EXPECT_EQ(value->Release(), 0u) << c.what;
    }
    // A null value is accepted by both readers and gives an empty result.
    EXPECT_EQ(GetManagedExceptionType(nullptr), std::nullopt);
    EXPECT_EQ(GetManagedExceptionMessage(nullptr), std::nullopt);
}

// The text filters are matched against is the code, a dot and the type. With a message, a blank
// and the quoted message in parentheses follow; without one, nothing is added, not even empty
// parentheses.
TEST(ManagedException, FilterTextWithAndWithoutMessage) {
    EXPECT_EQ(ManagedExceptionFilterText(L"System.InvalidOperationException", std::wstring(L"Bad state")),
              L"E0434F4D.System.InvalidOperationException (\"Bad state\")");
    EXPECT_EQ(ManagedExceptionFilterText(L"System.ArgumentException", std::nullopt),
              L"E0434F4D.System.ArgumentException");
}

// The first text wins if it is not empty. Otherwise the second is shown without a leading v, so
// v4.0.30319 becomes 4.0.30319, while a suffix such as -standin stays.
TEST(ManagedSetup, VersionShown) {
    EXPECT_EQ(VersionToShow(L"6.0.36", L"8.0.0-standin"), L"6.0.36");
    EXPECT_EQ(VersionToShow(L"", L"v4.0.30319"), L"4.0.30319");
    EXPECT_EQ(VersionToShow(L"", L"8.0.0-standin"), L"8.0.0-standin");
    EXPECT_EQ(VersionToShow(L"", L""), L"");
}

class ManagedCallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = std::make_unique<MonitorConfiguration>();
        InitializeConfiguration(*config_);
        process_ = NewFakeProcess(GetCurrentProcessId());
        domain_ = NewFakeAppDomain(process_);
    }
    void TearDown() override {
        // The domain was made from the process, so it is released first.
        domain_->Release();
        AsProcess(process_)->Release();
    }

    // Runs `call` as the platform delivers a callback: the process counts
    // as stopped until the callback continues it.
    template <class Call>
    HRESULT Deliver(Call call) {
        // Opens one stop. A callback that keeps its duty brings the count back to 0; one that
        // forgets to continue leaves it at 1.
        AsProcess(process_)->Stop(0);
        return call();
    }

    std::unique_ptr<MonitorConfiguration> config_;
    // The fixture owns one reference to each of these two and gives it up in TearDown.
    FakeProcess* process_ = nullptr;
    ICorDebugAppDomain* domain_ = nullptr;
};

TEST_F(ManagedCallbackTest, BothViewsAnswerForOneObject) {
    // Counting from here: creation gives 1, the three successful queries below make 4, and the
    // query through the second view makes 5.
    auto* callback = new CCorDebugManagedCallback2(*config_);
    void* unknown = nullptr;
    void* first = nullptr;
    void* second = nullptr;
    // Starts as a non-null value, so that the null expected after the refused query must have been
    // written by it.
    void* other = reinterpret_cast<void*>(1);
    ASSERT_EQ(callback->QueryInterface(IID_IUnknown, &unknown), S_OK);
    ASSERT_EQ(callback->QueryInterface(IID_ICorDebugManagedCallback, &first), S_OK);
    ASSERT_EQ(callback->QueryInterface(IID_ICorDebugManagedCallback2, &second), S_OK);
    EXPECT_EQ(callback->QueryInterface(IID_ICorDebugUnmanagedCallback, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    // The IUnknown must be one fixed pointer, whichever view is asked, since COM compares objects
    // by it. Here it is the first interface's view.
    EXPECT_EQ(unknown, static_cast<ICorDebugManagedCallback*>(callback));
    EXPECT_EQ(first, static_cast<ICorDebugManagedCallback*>(callback));
    EXPECT_EQ(second, static_cast<ICorDebugManagedCallback2*>(callback));
    // The second view's IUnknown reaches the same object and count.
    auto* view2 = static_cast<ICorDebugManagedCallback2*>(second);
    void* back = nullptr;
    ASSERT_EQ(view2->QueryInterface(IID_ICorDebugManagedCallback, &back), S_OK);
    EXPECT_EQ(back, first);
    // Drops the count from 5 to 4 through the second view, which shows that both views share one
    // counter. Three more releases leave the creator's reference, and the last one returns 0.
    EXPECT_EQ(view2->Release(), 4u);
    static_cast<ICorDebugManagedCallback*>(back)->Release();
    static_cast<ICorDebugManagedCallback*>(first)->Release();
    static_cast<ICorDebugManagedCallback*>(unknown)->Release();
    EXPECT_EQ(callback->Release(), 0u);
}

// The first chance of a managed exception prints its line; the other kinds
// of exception event print nothing; every one is continued once.
TEST_F(ManagedCallbackTest, ExceptionLineOnlyAtTheFirstChance) {
    // Turns exception monitoring on; with 0 the line is not printed, as the next test shows.
    config_->ExceptionMode = 1;
    config_->IncludeFilters = {L"*no such text*"};  // nothing dumps here
    auto* callback = new CCorDebugManagedCallback2(*config_);
    const FakeExceptionSpec withMessage = Spec(L"System.InvalidOperationException", true, L"Bad state");
    const FakeExceptionSpec without = Spec(L"System.ArgumentException", false, L"");

    struct Case {
        const FakeExceptionSpec* spec;
        CorDebugExceptionCallbackType type;
        const wchar_t* line;  // null: nothing printed
    } cases[] = {
        {&withMessage, DEBUG_EXCEPTION_FIRST_CHANCE,
         L"]Exception: E0434F4D.System.InvalidOperationException (\"Bad state\")\n"},
        {&without, DEBUG_EXCEPTION_FIRST_CHANCE, L"]Exception: E0434F4D.System.ArgumentException\n"},
        {&withMessage, DEBUG_EXCEPTION_USER_FIRST_CHANCE, nullptr},
        {&withMessage, DEBUG_EXCEPTION_CATCH_HANDLER_FOUND, nullptr},
        {&withMessage, DEBUG_EXCEPTION_UNHANDLED, nullptr},
    };
    for (const Case& c : cases) {
        // Each row gets its own thread that carries the row's exception, because the callback
        // reads the exception from the thread.
        ICorDebugThread* thread = NewFakeThread(process_, domain_, GetCurrentThreadId(), c.spec);
        const LONG continuesBefore = ContinueCount(process_);
        StdoutCapture capture;
        const HRESULT hr = Deliver([&] {
            // The cast selects the second interface's Exception, which carries the event type. The
            // first interface has a three-argument method of the same name.
            return static_cast<ICorDebugManagedCallback2*>(callback)->Exception(domain_, thread, nullptr, 0, c.type,
                                                                                0);
        });
        const std::wstring out = capture.Finish();
        EXPECT_EQ(hr, S_OK);
        if (c.line) {
            EXPECT_NE(out.find(c.line), std::wstring::npos) << out;
        } else {
            // The whole output must be empty here, whereas a printed line is only searched for, as
            // a prefix stands before it.
            EXPECT_EQ(out, L"") << c.type;
        }
        EXPECT_EQ(StopCount(process_), 0) << c.type;
        // The two counts belong together: no open stop rules out a missing continue, and exactly
        // one more continue rules out a double one.
        EXPECT_EQ(ContinueCount(process_), continuesBefore + 1) << c.type;
        thread->Release();
    }
    callback->Release();
}

TEST_F(ManagedCallbackTest, ExceptionLineIsQuietWithoutExceptionMonitoring) {
    // With monitoring off, even a first chance with a readable message prints nothing, but the
    // process must still be continued.
    config_->ExceptionMode = 0;
    auto* callback = new CCorDebugManagedCallback2(*config_);
    const FakeExceptionSpec spec = Spec(L"System.InvalidOperationException", true, L"Bad state");
    ICorDebugThread* thread = NewFakeThread(process_, domain_, GetCurrentThreadId(), &spec);
    StdoutCapture capture;
    Deliver([&] {
        return static_cast<ICorDebugManagedCallback2*>(callback)->Exception(
            domain_, thread, nullptr, 0, DEBUG_EXCEPTION_FIRST_CHANCE, 0);
    });
    EXPECT_EQ(capture.Finish(), L"");
    EXPECT_EQ(StopCount(process_), 0);
    thread->Release();
    callback->Release();
}

// The plain callbacks only continue, each through its own argument; a
// process that has gone is not reported.
TEST_F(ManagedCallbackTest, PlainCallbacksContinueOnce) {
    auto* callback = new CCorDebugManagedCallback2(*config_);
    ICorDebugManagedCallback* m = callback;
    ICorDebugManagedCallback2* m2 = callback;
    ICorDebugProcess* process = AsProcess(process_);
    ICorDebugThread* thread = NewFakeThread(process_, domain_, GetCurrentThreadId(), nullptr);
    // The same process seen through its base interface, which is what MDANotification receives.
    ICorDebugController* controller = process;

    StdoutCapture capture;
    // Seven deliveries follow, so the total must rise by exactly 7.
    const LONG before = ContinueCount(process_);
    EXPECT_EQ(Deliver([&] { return m->LoadModule(domain_, nullptr); }), S_OK);
    EXPECT_EQ(Deliver([&] { return m->CreateProcess(process); }), S_OK);
    EXPECT_EQ(Deliver([&] { return m->CreateAppDomain(process, domain_); }), S_OK);
    // The domain is null, so the continue has to go through the thread. A callback that used only
    // the domain would fail here.
    EXPECT_EQ(Deliver([&] { return m->NameChange(nullptr, thread); }), S_OK);
    EXPECT_EQ(Deliver([&] { return m->Exception(domain_, thread, TRUE); }), S_OK);
    EXPECT_EQ(Deliver([&] { return m2->DestroyConnection(process, 3); }), S_OK);
    EXPECT_EQ(Deliver([&] { return m2->MDANotification(controller, thread, nullptr); }), S_OK);
    EXPECT_EQ(StopCount(process_), 0);
    EXPECT_EQ(ContinueCount(process_), before + 7);

    // ExitProcess signals the event the set-up waits on.
    EXPECT_EQ(WaitForSingleObject(callback->ProcessExitEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    SetContinueResult(process_, CORDBG_E_PROCESS_TERMINATED);
    EXPECT_EQ(m->ExitProcess(process), CORDBG_E_PROCESS_TERMINATED);
    // A timeout of 0 only looks at the event: it was not signalled before ExitProcess, and is now.
    EXPECT_EQ(WaitForSingleObject(callback->ProcessExitEvent(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    SetContinueResult(process_, CORDBG_E_OBJECT_NEUTERED);
    EXPECT_EQ(m->LoadClass(domain_, nullptr), CORDBG_E_OBJECT_NEUTERED);
    EXPECT_EQ(capture.Finish(), L"");

    thread->Release();
    callback->Release();
}

TEST_F(ManagedCallbackTest, UnmanagedCallbackContinuesOutOfBandAndInBand) {
    auto* callback = new CCorDebugUnmanagedCallback(*config_);
    // Needed before the first event, because the events carry no process to continue.
    callback->SetProcess(AsProcess(process_));

    // Out of band: handled here, the exception cleared, continued out of band.
    DEBUG_EVENT event = {};
    event.dwDebugEventCode = CREATE_THREAD_DEBUG_EVENT;
    event.dwThreadId = 4321;
    const LONG before = ContinueCount(process_);
    // No Stop comes before this call, and the count is still 0 after it. The thread whose
    // exception is cleared is the one named in the event, 4321.
    EXPECT_EQ(callback->DebugEvent(&event, TRUE), S_OK);
    EXPECT_EQ(ClearedThread(process_), 4321u);
    EXPECT_EQ(ContinueCount(process_), before + 1);
    EXPECT_EQ(StopCount(process_), 0);

    // In band: the in-band thread continues the process (in band) before
    // DebugEvent returns.
    AsProcess(process_)->Stop(0);
    EXPECT_EQ(callback->DebugEvent(&event, FALSE), S_OK);
    // Checked without any wait, so it holds only if DebugEvent returns after the other thread has
    // continued the process.
    EXPECT_EQ(ContinueCount(process_), before + 2);
    EXPECT_EQ(StopCount(process_), 0);

    void* unknown = nullptr;
    EXPECT_EQ(callback->QueryInterface(IID_ICorDebugUnmanagedCallback, &unknown), S_OK);
    EXPECT_EQ(unknown, static_cast<ICorDebugUnmanagedCallback*>(callback));
    // Gives back the reference added by the query.
    callback->Release();
    // The in-band thread keeps its own reference; the creator's goes here.
    callback->Release();
}

}  // namespace
