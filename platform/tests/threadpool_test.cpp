#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "windows.h"

using namespace std::chrono_literals;

namespace {

// What a registration's callback saw.
struct Probe {
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    int timeouts = 0;
    long thread = 0;
    HANDLE self = nullptr; // the registration, for callbacks that unregister themselves
    BOOL unregisterResult = TRUE;
    DWORD unregisterError = 0;
    bool unregisterInside = false;
    std::atomic<bool> release{true}; // false: the callback waits until it turns true

    bool waitCalls(int n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, limit, [&] { return calls >= n; });
    }
};

void callback(PVOID context, BOOLEAN timedOut) {
    auto* p = static_cast<Probe*>(context);
    while (!p->release) std::this_thread::sleep_for(1ms);
    std::lock_guard<std::mutex> g(p->lock);
    if (p->unregisterInside && p->calls == 0) {
        p->unregisterResult = UnregisterWait(p->self);
        p->unregisterError = GetLastError();
    }
    ++p->calls;
    if (timedOut) ++p->timeouts;
    p->thread = syscall(SYS_gettid);
    p->changed.notify_all();
}

} // namespace

TEST(RegisteredWait, RunsOnceOnAPoolThread) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Probe p;
    HANDLE wait = nullptr;
    ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, callback, &p, INFINITE, WT_EXECUTEONLYONCE));
    EXPECT_FALSE(p.waitCalls(1, 100ms));
    SetEvent(event); // manual reset: stays signalled, yet the callback runs only once
    ASSERT_TRUE(p.waitCalls(1));
    EXPECT_FALSE(p.waitCalls(2, 200ms));
    EXPECT_EQ(p.timeouts, 0);
    EXPECT_NE(p.thread, syscall(SYS_gettid));
    EXPECT_TRUE(UnregisterWait(wait));
    CloseHandle(event);
}

TEST(RegisteredWait, TimesOutRepeatedlyUntilUnregistered) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Probe p;
    HANDLE wait = nullptr;
    ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, callback, &p, 20, WT_EXECUTEDEFAULT));
    ASSERT_TRUE(p.waitCalls(3));
    EXPECT_TRUE(UnregisterWait(wait) || GetLastError() == ERROR_IO_PENDING);
    int after;
    {
        std::lock_guard<std::mutex> g(p.lock);
        after = p.calls;
        EXPECT_EQ(p.timeouts, p.calls);
    }
    EXPECT_FALSE(p.waitCalls(after + 2, 200ms)); // at most one that was already under way
    CloseHandle(event);
}

TEST(RegisteredWait, UnregisterFromInsideItsOwnCallback) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Probe p;
    p.unregisterInside = true;
    ASSERT_TRUE(RegisterWaitForSingleObject(&p.self, event, callback, &p, INFINITE, WT_EXECUTEDEFAULT));
    SetEvent(event);
    ASSERT_TRUE(p.waitCalls(1));
    EXPECT_FALSE(p.unregisterResult);
    EXPECT_EQ(p.unregisterError, static_cast<DWORD>(ERROR_IO_PENDING));
    SetEvent(event); // cancelled: no second call
    EXPECT_FALSE(p.waitCalls(2, 200ms));
    EXPECT_FALSE(UnregisterWait(p.self));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
}

TEST(RegisteredWait, ConcurrentUnregisterWhileTheCallbackRuns) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Probe p;
    p.release = false;
    HANDLE wait = nullptr;
    ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, callback, &p, INFINITE, WT_EXECUTEDEFAULT));
    SetEvent(event);
    std::this_thread::sleep_for(50ms); // the callback is now held in its wait for `release`
    SetLastError(0);
    EXPECT_FALSE(UnregisterWait(wait));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    p.release = true;
    ASSERT_TRUE(p.waitCalls(1));
    SetEvent(event);
    EXPECT_FALSE(p.waitCalls(2, 200ms));
    CloseHandle(event);
}

TEST(RegisteredWait, UnregisteredBeforeTheSignalNeverCalls) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Probe p;
    HANDLE wait = nullptr;
    ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, callback, &p, INFINITE, WT_EXECUTEONLYONCE));
    EXPECT_TRUE(UnregisterWait(wait));
    SetEvent(event);
    EXPECT_FALSE(p.waitCalls(1, 200ms));
    CloseHandle(event);
}

TEST(RegisteredWait, KeepsItsOwnReferenceToTheObject) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE setter = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &setter, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    Probe p;
    HANDLE wait = nullptr;
    ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, callback, &p, INFINITE, WT_EXECUTEONLYONCE));
    CloseHandle(event);
    SetEvent(setter);
    EXPECT_TRUE(p.waitCalls(1));
    UnregisterWait(wait);
    CloseHandle(setter);
}

TEST(RegisteredWait, RefusesBadHandles) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE noSync = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &noSync, EVENT_MODIFY_STATE, FALSE, 0));
    struct Case {
        HANDLE object;
        DWORD error;
    } cases[] = {
        {reinterpret_cast<HANDLE>(0x7ff0), ERROR_INVALID_HANDLE},
        {noSync, ERROR_ACCESS_DENIED},
    };
    Probe p;
    for (auto& c : cases) {
        HANDLE wait = nullptr;
        EXPECT_FALSE(RegisterWaitForSingleObject(&wait, c.object, callback, &p, INFINITE, 0));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_FALSE(UnregisterWait(event)); // an event is not a registration
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(noSync);
    CloseHandle(event);
}
