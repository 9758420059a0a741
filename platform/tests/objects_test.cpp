#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "TestRoot.h"
#include "objects/KernelObject.h"
#include "windows.h"

using namespace std::chrono_literals;

namespace {

struct Handle {
    HANDLE h = nullptr;
    explicit Handle(HANDLE v) : h(v) {}
    ~Handle() {
        if (h) CloseHandle(h);
    }
    operator HANDLE() const { return h; }
};

} // namespace

TEST(HandleTable, CloseAndDuplicateFollowTheHandleRules) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e, INVALID_HANDLE_VALUE);
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_NE(dup, e);
    EXPECT_EQ(platform::handleAccess(dup), EVENT_ALL_ACCESS);
    // The object lives while any handle does.
    EXPECT_TRUE(CloseHandle(e));
    EXPECT_TRUE(SetEvent(dup));
    EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
    // A closed handle is gone.
    EXPECT_FALSE(CloseHandle(e));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(e));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(dup));
    // Pseudo handles: -1 is also INVALID_HANDLE_VALUE; closing them does nothing and succeeds.
    EXPECT_EQ(GetCurrentProcess(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetCurrentThread(), reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)));
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    EXPECT_FALSE(CloseHandle(nullptr));
}

TEST(HandleTable, ReducedAccessIsEnforced) {
    Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE sync = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &sync, SYNCHRONIZE, FALSE, 0));
    Handle syncOwner(sync);
    EXPECT_EQ(platform::handleAccess(sync), static_cast<ACCESS_MASK>(SYNCHRONIZE));
    EXPECT_FALSE(SetEvent(sync));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(ResetEvent(sync));
    EXPECT_EQ(WaitForSingleObject(sync, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(sync, 0), WAIT_OBJECT_0);

    // A handle without SYNCHRONIZE cannot be waited on.
    HANDLE modify = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &modify, EVENT_MODIFY_STATE, FALSE, 0));
    Handle modifyOwner(modify);
    EXPECT_EQ(WaitForSingleObject(modify, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // A duplicate never gains rights its source lacks; generic rights map to the event's.
    HANDLE more = nullptr;
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), sync, GetCurrentProcess(), &more, EVENT_ALL_ACCESS, FALSE, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE generic = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &generic, GENERIC_WRITE, FALSE, 0));
    EXPECT_EQ(platform::handleAccess(generic), static_cast<ACCESS_MASK>(READ_CONTROL | EVENT_MODIFY_STATE));
    // DUPLICATE_CLOSE_SOURCE closes the source.
    HANDLE moved = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), generic, GetCurrentProcess(), &moved, 0, FALSE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    EXPECT_FALSE(CloseHandle(generic));
    EXPECT_TRUE(CloseHandle(moved));
}

TEST(HandleTable, WrongTypeIsInvalidHandle) {
    Handle m(CreateMutexW(nullptr, FALSE, nullptr));
    EXPECT_FALSE(SetEvent(m));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    EXPECT_FALSE(ReleaseMutex(e));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Events, ManualAndAutoReset) {
    Handle manual(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0); // stays set
    ResetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    Handle autoReset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    SetEvent(autoReset);
    EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoReset, 0), static_cast<DWORD>(WAIT_TIMEOUT)); // consumed
}

TEST(Events, AutoResetReleasesExactlyOneWaiterPerSet) {
    Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (WaitForSingleObject(e, 5000) == WAIT_OBJECT_0) ++woken;
        });
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 4; ++i) {
        SetEvent(e);
        auto until = std::chrono::steady_clock::now() + 5s;
        while (woken.load() < i + 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(woken.load(), i + 1);
    }
    for (auto& t : threads) t.join();
}

TEST(Waits, WaitAnyGivesTheLowestSignalledIndexAndTimesOut) {
    Handle a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle b(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle c(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE hs[] = {a, b, c};
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 10), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(c);
    SetEvent(b);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
    // Invalid arguments.
    EXPECT_EQ(WaitForMultipleObjects(0, hs, FALSE, 0), WAIT_FAILED);
    HANDLE bad[] = {a, reinterpret_cast<HANDLE>(0x7777)};
    EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Waits, SleepingWaiterWakesWhenAnotherThreadSets) {
    Handle a(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    Handle b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE hs[] = {a, b};
    DWORD result = 0;
    std::thread waiter([&] { result = WaitForMultipleObjects(2, hs, FALSE, 10000); });
    std::this_thread::sleep_for(30ms);
    auto start = std::chrono::steady_clock::now();
    SetEvent(b);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Waits, WaitAllNeedsEveryObjectAndConsumesThemTogether) {
    Handle a(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    Handle m(CreateMutexW(nullptr, FALSE, nullptr));
    HANDLE hs[] = {a, m};
    EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD result = 0;
    std::thread waiter([&] {
        result = WaitForMultipleObjects(2, hs, TRUE, 10000);
        if (result == WAIT_OBJECT_0) ReleaseMutex(m);
    });
    std::this_thread::sleep_for(30ms);
    SetEvent(a);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), static_cast<DWORD>(WAIT_TIMEOUT)); // consumed by the wait-all
    HANDLE twice[] = {a, a};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
}

TEST(Mutexes, RecursiveForTheOwnerAndRefusedToOthers) {
    Handle m(CreateMutexW(nullptr, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); // recursion 2
    DWORD other = 0, otherError = 0;
    BOOL otherRelease = TRUE;
    std::thread([&] {
        other = WaitForSingleObject(m, 0);
        otherRelease = ReleaseMutex(m);
        otherError = GetLastError();
    }).join();
    EXPECT_EQ(other, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(otherRelease);
    EXPECT_EQ(otherError, static_cast<DWORD>(ERROR_NOT_OWNER));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    std::thread([&] { other = WaitForSingleObject(m, 0); if (other == WAIT_OBJECT_0) ReleaseMutex(m); }).join();
    EXPECT_EQ(other, WAIT_OBJECT_0);
}

TEST(Mutexes, ThreadEndingWhileOwnerLeavesItAbandonedAndUsable) {
    Handle m(CreateMutexW(nullptr, FALSE, nullptr));
    std::thread([&] { ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
    EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
}

TEST(Mutexes, SleepingWaiterWakesOnReleaseAndOnOwnerDeath) {
    Handle m(CreateMutexW(nullptr, FALSE, nullptr));
    Handle taken(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle finish(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread owner([&] {
        WaitForSingleObject(m, INFINITE);
        SetEvent(taken);
        WaitForSingleObject(finish, INFINITE);
        // ends owning the mutex
    });
    WaitForSingleObject(taken, INFINITE);
    DWORD result = 0;
    std::thread waiter([&] {
        result = WaitForSingleObject(m, 10000);
        if (result == WAIT_ABANDONED_0) ReleaseMutex(m);
    });
    std::this_thread::sleep_for(50ms);
    SetEvent(finish);
    owner.join();
    waiter.join();
    EXPECT_EQ(result, WAIT_ABANDONED_0);
}
