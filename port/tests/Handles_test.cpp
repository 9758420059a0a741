/*
 * Exercises the Win32 handle helpers and the synchronisation wrappers built on them: closing raw
 * handles, owning a handle through ScopedHandle, duplicating it with less access, waiting on
 * events and mutexes, and pairing COM initialisation with uninitialisation. Each test checks the
 * outcome with plain Win32 calls, for example CloseHandle failing on a handle a helper already
 * closed, and with LogCapture counts of the warnings or errors that a failure logs. thrownCode
 * turns a thrown Win32 failure into its DWORD code, so each test can compare codes directly.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "port/system/ComInitializer.h"
#include "port/sync/Handle.h"
#include "port/sync/Lockable.h"
#include "port/errors/Win32Error.h"
#include "port/sync/Win32Event.h"
#include "port/testsupport/ThrownCode.h"
#include "port/testsupport/LogCapture.h"
#include "host/com.h"

using testsupport::thrownCode;
using tavrin::LogLevel;
using testsupport::LogCapture;

// win32HandleClose closes a real handle and overwrites the variable with INVALID_HANDLE_VALUE. The
// table shows that INVALID_HANDLE_VALUE and nullptr are left unchanged. The two pseudo handles are
// overwritten but not closed.
TEST(HandleClose, ClosesOnlyRealHandles) {
    HANDLE real = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE copy = real;
    win32HandleClose(real);
    EXPECT_EQ(real, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CloseHandle(copy)); // it was closed
    struct Case {
        HANDLE in;
        HANDLE after;
    } cases[] = {
        {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE},
        {nullptr, nullptr},
        {GetCurrentProcess(), INVALID_HANDLE_VALUE},
        {GetCurrentThread(), INVALID_HANDLE_VALUE},
    };
    for (auto& c : cases) {
        HANDLE h = c.in;
        win32HandleClose(h);
        EXPECT_EQ(h, c.after);
    }
    // The pseudo handles still work: they were never closed.
    HANDLE dup = win32::duplicateHandle(GetCurrentProcess(), 0);
    // Duplicating the process pseudo handle gives a real handle, so it has to be closed like any
    // other.
    win32HandleClose(dup);
}

// close returns false only when CloseHandle itself fails. An owner that is already closed, a null
// handle and a pseudo handle all give true. A value that is not an open handle makes it return
// false.
TEST(ScopedHandle, ClosesByTheRuleAndTellsWhetherClosingWorked) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        win32::ScopedHandle owned(event);
        EXPECT_EQ(owned.get(), event);
    }
    EXPECT_FALSE(CloseHandle(event)); // closed with its scope
    win32::ScopedHandle early(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    EXPECT_TRUE(early.close());
    // A closed owner holds INVALID_HANDLE_VALUE, while an owner built from nullptr keeps nullptr
    // after close.
    EXPECT_EQ(early.get(), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(early.close()); // nothing left to close
    win32::ScopedHandle none(nullptr);
    EXPECT_TRUE(none.close());
    EXPECT_EQ(none.get(), nullptr);
    win32::ScopedHandle pseudo(GetCurrentProcess());
    EXPECT_TRUE(pseudo.close());
    win32::ScopedHandle stale(reinterpret_cast<HANDLE>(0x7778));
    EXPECT_FALSE(stale.close()); // CloseHandle failed
}

// receive() first closes whatever the owner holds, then hands out the address of its slot, already
// set to nullptr, so an API can write a new handle straight into the owner. release() returns the
// handle without closing it and leaves nullptr behind.
TEST(ScopedHandle, ReceivesAHandleThroughAPointerAndClosesTheOneItHeld) {
    win32::ScopedHandle token;
    EXPECT_EQ(token.get(), nullptr);
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive()));
    const HANDLE first = token.get();
    ASSERT_NE(first, nullptr);
    HANDLE* slot = token.receive();
    EXPECT_EQ(*slot, nullptr);
    EXPECT_FALSE(CloseHandle(first)); // the first token was closed when the owner received anew
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, slot));
    const HANDLE second = token.get();
    EXPECT_EQ(token.release(), second); // handed over: the owner no longer closes it
    EXPECT_EQ(token.get(), nullptr);
    EXPECT_TRUE(token.close());
    EXPECT_TRUE(CloseHandle(second));
}

// A copy limited to SYNCHRONIZE can be waited on but cannot be signalled. A desired access of 0
// keeps the source's access instead of granting none.
TEST(DuplicateHandle, KeepsOrReducesAccessAndLogsFailures) {
    win32::Win32Event event(true);
    HANDLE syncOnly = win32::duplicateHandle(event.handle(), SYNCHRONIZE);
    EXPECT_FALSE(SetEvent(syncOnly));
    HANDLE same = win32::duplicateHandle(syncOnly, 0); // access 0 keeps the source's access
    EXPECT_FALSE(SetEvent(same));
    event.set();
    EXPECT_EQ(WaitForSingleObject(same, 0), WAIT_OBJECT_0);
    win32HandleClose(syncOnly);
    win32HandleClose(same);

    LogCapture log;
    // A failed duplication throws the Win32 error code and logs exactly one warning under
    // "Handle".
    EXPECT_EQ(thrownCode([] { win32::duplicateHandle(reinterpret_cast<HANDLE>(0x7777), 0); }),
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(log.count(LogLevel::Warn, L"Exception thrown", "Handle"), 1u) << log.dump();
}

// wait(0) on an unset event throws WAIT_TIMEOUT. waitForAny returns the index of the lowest
// signalled handle in the list.
TEST(Waitable, WaitThrowsTimeoutCodeAndWaitForAnyGivesLowestIndex) {
    win32::Win32Event a(true), b(true), c(true);
    LogCapture log;
    SetLastError(1234); // whatever the thread last set must not become the code
    EXPECT_EQ(thrownCode([&] { a.wait(0); }), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(log.count(LogLevel::Warn, L"Exception thrown", "Lockable"), 1u) << log.dump();
    b.set();
    EXPECT_EQ(win32::waitForAny({a.handle(), b.handle(), c.handle()}), 1u);
    c.set();
    a.set();
    // These are manual-reset events, so b is still set. With all three set, the lowest index, 0,
    // wins.
    EXPECT_EQ(win32::waitForAny({a.handle(), b.handle(), c.handle()}), 0u);
    EXPECT_NO_THROW(b.wait(0));
}

// isSet is allowed only on manual-reset events. A copy duplicates the handle, so it has a
// different value for the same event. The raw-handle constructor takes an optional desired access.
// A moved-from event holds INVALID_HANDLE_VALUE.
TEST(Win32Event, IsSetAndCopies) {
    win32::Win32Event manual(true);
    EXPECT_FALSE(manual.isSet());
    manual.set();
    EXPECT_TRUE(manual.isSet());
    manual.reset();
    EXPECT_FALSE(manual.isSet());

    win32::Win32Event copy(manual); // the same event through another handle
    EXPECT_NE(copy.handle(), manual.handle());
    EXPECT_TRUE(copy.manualReset());
    copy.set();
    EXPECT_TRUE(manual.isSet());
    win32::Win32Event fromRaw(manual.handle(), true);
    EXPECT_TRUE(fromRaw.isSet());
    win32::Win32Event waitOnly(manual.handle(), true, SYNCHRONIZE);
    EXPECT_TRUE(waitOnly.isSet());
    EXPECT_THROW(waitOnly.reset(), win32::Win32Error); // no EVENT_MODIFY_STATE
    win32::Win32Event moved(std::move(copy));
    EXPECT_EQ(copy.handle(), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(moved.isSet());

    win32::Win32Event autoReset(false);
    LogCapture log;
    // On an auto-reset event isSet throws runtime_error and logs one warning instead of answering.
    try {
        autoReset.isSet();
        ADD_FAILURE() << "isSet on an auto-reset event must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "isSet called on an event that isn't manually reset");
    }
    EXPECT_EQ(log.count(LogLevel::Warn, L"isSet called on an event", "Win32Event"), 1u) << log.dump();
    EXPECT_THROW(win32::Win32Event(reinterpret_cast<HANDLE>(0x7777)), win32::Win32Error);
}

// The mutex is recursive, so two locks need two unlocks. An unlock from a thread that does not own
// the mutex throws ERROR_NOT_OWNER, and so does an unlock after the count has reached zero.
TEST(Mutex, LocksRecursivelyAndRefusesOtherThreadsUnlock) {
    win32::Mutex m(L"", nullptr);
    m.lock();
    m.lock();
    DWORD otherCode = 0;
    std::thread([&] { otherCode = thrownCode([&] { m.unlock(); }); }).join();
    EXPECT_EQ(otherCode, static_cast<DWORD>(ERROR_NOT_OWNER));
    m.unlock();
    m.unlock();
    EXPECT_EQ(thrownCode([&] { m.unlock(); }), static_cast<DWORD>(ERROR_NOT_OWNER));
}

TEST(Mutex, AbandonedLockIsLoggedReleasedAndThrown) {
    win32::Mutex m(L"", nullptr);
    std::thread([&] { m.lock(); }).join(); // ends owning it
    LogCapture log;
    // lock takes the abandoned mutex, logs an error, releases it again and then throws
    // ERROR_ABANDONED_WAIT_0.
    EXPECT_EQ(thrownCode([&] { m.lock(); }), static_cast<DWORD>(ERROR_ABANDONED_WAIT_0));
    EXPECT_EQ(log.count(LogLevel::Error, L"abandoned", "Lockable"), 1u) << log.dump();
    // It was released before the throw: another thread can take it at once.
    bool taken = false;
    std::thread([&] {
        taken = WaitForSingleObject(m.handle(), 2000) == WAIT_OBJECT_0;
        if (taken) ReleaseMutex(m.handle());
    }).join();
    EXPECT_TRUE(taken);
    EXPECT_NO_THROW(m.lock());
    m.unlock();
}

// If the thread is already initialised under another apartment model, ComInitializer accepts
// RPC_E_CHANGED_MODE and its destructor leaves that initialisation alone. After S_OK, it
// uninitialises when it goes out of scope.
TEST(ComInitializer, KeepsAnotherModelsInitialisation) {
    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        {
            win32::ComInitializer com; // RPC_E_CHANGED_MODE is accepted
            EXPECT_EQ(com.result(), RPC_E_CHANGED_MODE);
        }
        EXPECT_TRUE(platform::comInitializedOnThread()); // not uninitialised by it
        CoUninitialize();
        {
            win32::ComInitializer com;
            EXPECT_EQ(com.result(), S_OK);
            EXPECT_TRUE(platform::comInitializedOnThread());
        }
        EXPECT_FALSE(platform::comInitializedOnThread());
    }).join();
}
