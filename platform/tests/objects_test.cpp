#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/testsupport/TestRoot.h"
#include "objects/KernelObject.h"
#include "shared/HandleTable.h"
#include "windows.h"
#include "win/synch.h"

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

TEST(HandleTable, ValuesWrapPastThoseInUseAndLastHandleIsTold) {
    struct Thing {};
    // Three values a round: 0xF..F004, 0xF..F008, 0xF..F00C.
    const uintptr_t high = ~uintptr_t(0) << 12;
    platform::HandleTable<Thing> table(4, 4, 3, high);
    auto one = std::make_shared<Thing>();
    uintptr_t a = table.insert(one, 1), b = table.insert(one, 2, true), c = table.insert(std::make_shared<Thing>(), 3);
    EXPECT_EQ(a, high | 4);
    EXPECT_EQ(b, high | 8);
    EXPECT_EQ(c, high | 12);
    ASSERT_TRUE(table.remove(b));
    EXPECT_EQ(table.insert(one, 4), b); // the next round passes over a and c, still in use
    auto entry = table.find(b);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->access, 4u);
    EXPECT_FALSE(entry->inheritable);
    EXPECT_FALSE(table.remove(a, [](const auto&) { return false; })); // refused: stays
    EXPECT_FALSE(table.remove(a)->lastHandle);                        // b still names the object
    EXPECT_TRUE(table.remove(b)->lastHandle);
    EXPECT_FALSE(table.remove(b));
    EXPECT_FALSE(table.find(a));
    EXPECT_EQ(table.size(), 1u);
}

TEST(SlimLocks, SharedHoldersShareAndExclusiveExcludesEveryone) {
    SRWLOCK lock = SRWLOCK_INIT;
    AcquireSRWLockShared(&lock);
    EXPECT_TRUE(TryAcquireSRWLockShared(&lock));
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
    ReleaseSRWLockShared(&lock);
    ReleaseSRWLockShared(&lock);

    AcquireSRWLockExclusive(&lock);
    EXPECT_FALSE(TryAcquireSRWLockShared(&lock));
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
    ReleaseSRWLockExclusive(&lock);
    EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
    ReleaseSRWLockExclusive(&lock);

    InitializeSRWLock(&lock);
    EXPECT_TRUE(TryAcquireSRWLockShared(&lock));
    ReleaseSRWLockShared(&lock);
}

TEST(SlimLocks, AWaitingWriterHoldsBackNewReadersAndGoesFirst) {
    SRWLOCK lock = SRWLOCK_INIT;
    std::atomic<int> order{0};
    int writerTurn = 0, readerTurn = 0;
    AcquireSRWLockShared(&lock);
    std::thread writer([&] {
        AcquireSRWLockExclusive(&lock);
        writerTurn = ++order;
        ReleaseSRWLockExclusive(&lock);
    });
    // Once the writer waits, a new shared attempt fails although only readers hold the lock.
    while (TryAcquireSRWLockShared(&lock)) {
        ReleaseSRWLockShared(&lock);
        std::this_thread::yield();
    }
    std::thread reader([&] {
        AcquireSRWLockShared(&lock);
        readerTurn = ++order;
        ReleaseSRWLockShared(&lock);
    });
    EXPECT_EQ(order.load(), 0);
    ReleaseSRWLockShared(&lock);
    writer.join();
    reader.join();
    EXPECT_EQ(writerTurn, 1);
    EXPECT_EQ(readerTurn, 2);
}

TEST(SlimLocksConcurrency, WritersAndReadersNeverOverlap) {
    SRWLOCK lock = SRWLOCK_INIT;
    long first = 0, second = 0; // changed together under the exclusive lock
    std::atomic<bool> torn{false};
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                AcquireSRWLockExclusive(&lock);
                ++first;
                ++second;
                ReleaseSRWLockExclusive(&lock);
            }
        });
    for (int r = 0; r < 4; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                AcquireSRWLockShared(&lock);
                if (first != second) torn = true;
                ReleaseSRWLockShared(&lock);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(first, 2L * kRounds);
    EXPECT_EQ(second, 2L * kRounds);
    EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock)); // nothing is left held
    ReleaseSRWLockExclusive(&lock);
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

// A wait-all that loses a race gives back what it took: an auto-reset event's signal. A
// manual-reset event gave nothing up, so a reset made meanwhile must stand.
TEST(Waits, WaitAllGivesBackOnlyWhatItTook) {
    struct Case {
        BOOL manualReset;
        DWORD afterUndo;
    } cases[] = {{TRUE, WAIT_TIMEOUT}, {FALSE, WAIT_OBJECT_0}};
    for (const auto& c : cases) {
        Handle e(CreateEventW(nullptr, c.manualReset, TRUE, nullptr));
        DWORD error = 0;
        auto obj = platform::referenceHandle(e, platform::ObjectType::Event, 0, &error);
        ASSERT_TRUE(obj);
        ASSERT_EQ(obj->tryAcquire(), platform::AcquireResult::Acquired);
        if (c.manualReset) ResetEvent(e); // another thread resets it before the wait-all gives up
        obj->undoAcquire();
        EXPECT_EQ(WaitForSingleObject(e, 0), c.afterUndo) << "manual reset " << c.manualReset;
    }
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

// ---- Named objects shared between processes ----

#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/TestAccount.h"
#include "host/text.h"

using testsupport::ChildProcess;
using testsupport::TestRoot;

namespace {

std::string helper() { return testsupport::binPath("objects_helper"); }

ChildProcess::Options as(std::optional<uid_t> uid) {
    ChildProcess::Options o;
    o.user = uid;
    if (uid) o.group = testsupport::nobodyGid();
    return o;
}

int exitCode(ChildProcess& child) {
    auto status = child.wait(std::chrono::seconds(20));
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

int runHelper(const std::vector<std::string>& args, std::optional<uid_t> uid = std::nullopt) {
    std::vector<std::string> argv{helper()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv, as(uid));
    return exitCode(child);
}

// The stop event's security: owner principal self; SYSTEM and Administrators all access, Users
// SYNCHRONIZE | READ_CONTROL.
struct StopEventSecurity {
    std::vector<uint8_t> acl = std::vector<uint8_t>(256);
    SECURITY_DESCRIPTOR sd{};
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), &sd, FALSE};
    std::vector<PSID> sids;
    StopEventSecurity() {
        auto sidOf = [&](const wchar_t* s) {
            PSID p = nullptr;
            ConvertStringSidToSidW(s, &p);
            sids.push_back(p);
            return p;
        };
        PACL a = reinterpret_cast<PACL>(acl.data());
        InitializeAcl(a, static_cast<DWORD>(acl.size()), ACL_REVISION);
        AddAccessAllowedAce(a, ACL_REVISION, EVENT_ALL_ACCESS, sidOf(L"S-1-5-18"));
        AddAccessAllowedAce(a, ACL_REVISION, EVENT_ALL_ACCESS, sidOf(L"S-1-5-32-544"));
        AddAccessAllowedAce(a, ACL_REVISION, SYNCHRONIZE | READ_CONTROL, sidOf(L"S-1-5-32-545"));
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorOwner(&sd, sidOf(L"S-1-5-10"), FALSE);
        SetSecurityDescriptorDacl(&sd, TRUE, a, FALSE);
    }
    ~StopEventSecurity() {
        for (auto p : sids) LocalFree(p);
    }
};

} // namespace

TEST(NamedObjects, CreatedThenOpenedWhileHeldAndFreshOnceNobodyHoldsIt) {
    TestRoot root;
    HANDLE a = CreateEventW(nullptr, TRUE, FALSE, L"Global\\Shared");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    HANDLE b = CreateEventW(nullptr, TRUE, FALSE, L"Global\\Shared");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    SetEvent(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0); // one object
    // Another process sees it too while we hold it.
    EXPECT_EQ(runHelper({"create-event", "Global\\Shared"}), ERROR_ALREADY_EXISTS);
    CloseHandle(a);
    CloseHandle(b);
    // Nobody holds it any more: the next creation makes a new, unsignalled object.
    HANDLE c = CreateEventW(nullptr, TRUE, FALSE, L"Global\\Shared");
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(WaitForSingleObject(c, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(c);
    // State left by a process that ended is gone as well.
    EXPECT_EQ(runHelper({"create-event", "Global\\Left"}), 0);
    HANDLE d = CreateEventW(nullptr, TRUE, FALSE, L"Global\\Left");
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(d);
}

TEST(NamedObjects, NamesAreOneNamespacePerTypeAndOpenNeedsAnObject) {
    TestRoot root;
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, L"Global\\Name");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"Global\\Name"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    HANDLE local = OpenEventW(SYNCHRONIZE, FALSE, L"Name"); // no sessions: the same object
    EXPECT_NE(local, nullptr);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"Global\\name"), nullptr); // case-sensitive
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\Missing"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, L"Global\\a\\b"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    CloseHandle(local);
    CloseHandle(e);
}

TEST(NamedObjects, ASecondProcessSetsTheEventAndTheWaiterWakes) {
    TestRoot root;
    Handle e(CreateEventW(nullptr, FALSE, FALSE, L"Global\\Wake"));
    Handle other(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    DWORD result = 0;
    std::thread waiter([&] {
        HANDLE hs[] = {other, e};
        result = WaitForMultipleObjects(2, hs, FALSE, 20000);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runHelper({"set-event", "Global\\Wake"}), 0);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
}

TEST(NamedObjects, AnotherProcessWaitingWakesWhenWeSet) {
    TestRoot root;
    Handle e(CreateEventW(nullptr, TRUE, FALSE, L"Global\\Go"));
    ChildProcess child({helper(), "wait-event", "Global\\Go", "20000"});
    ASSERT_EQ(child.readLine(), "ready");
    SetEvent(e);
    EXPECT_EQ(exitCode(child), 0);
}

TEST(NamedObjects, MutexOfADeadProcessIsAbandonedAndUsableByAThird) {
    TestRoot root;
    Handle m(CreateMutexW(nullptr, FALSE, L"Global\\Lock"));
    ASSERT_EQ(runHelper({"lock-and-die", "Global\\Lock"}), 0);
    EXPECT_EQ(runHelper({"lock-release", "Global\\Lock", "5000"}), 1); // abandoned, then released
    EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_OBJECT_0);
    // While we own it another process times out, and gets it once we release it.
    EXPECT_EQ(runHelper({"lock-release", "Global\\Lock", "100"}), 2);
    ASSERT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(runHelper({"lock-release", "Global\\Lock", "5000"}), 0);
}

TEST(NamedObjects, MutexOwnerDyingWakesASleepingWaiter) {
    TestRoot root;
    Handle m(CreateMutexW(nullptr, FALSE, L"Global\\Held"));
    // A thread of ours owns it, then ends: a waiter asleep in another process is woken.
    Handle taken(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle finish(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread holder([&] {
        WaitForSingleObject(m, INFINITE);
        SetEvent(taken);
        WaitForSingleObject(finish, INFINITE);
    });
    WaitForSingleObject(taken, INFINITE);
    ChildProcess waiter({helper(), "lock-release", "Global\\Held", "20000"});
    std::this_thread::sleep_for(100ms);
    SetEvent(finish);
    holder.join();
    EXPECT_EQ(exitCode(waiter), 1);
}

TEST(NamedObjects, MappingsShareBytesAndAnOpenerSeesTheCreatorsSize) {
    TestRoot root;
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 404, L"Global\\AgentLogSet");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    auto* p = static_cast<unsigned char*>(MapViewOfFile(h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(p, nullptr);
    p[0] = 7;
    ChildProcess child({helper(), "map", "Global\\AgentLogSet", "100", "9"});
    EXPECT_EQ(child.readLine(), "opened 7");
    EXPECT_EQ(exitCode(child), 0);
    EXPECT_EQ(p[0], 9);
    // The opener asked for 100 bytes but the object has the creator's 404: a view of 404 works.
    HANDLE o = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\AgentLogSet");
    ASSERT_NE(o, nullptr);
    void* v = MapViewOfFile(o, FILE_MAP_READ, 0, 0, 404);
    EXPECT_NE(v, nullptr);
    EXPECT_EQ(MapViewOfFile(o, FILE_MAP_WRITE, 0, 0, 0), nullptr); // the handle grants reading only
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    UnmapViewOfFile(v);
    CloseHandle(o);
    // A view outlives the handles.
    CloseHandle(h);
    EXPECT_EQ(p[0], 9);
    EXPECT_TRUE(UnmapViewOfFile(p));
    EXPECT_FALSE(UnmapViewOfFile(p));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
}

TEST(Mappings, PageFileAndArgumentErrors) {
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 200000, nullptr);
    ASSERT_NE(h, nullptr);
    auto* a = static_cast<char*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
    auto* b = static_cast<char*>(MapViewOfFile(h, FILE_MAP_READ, 0, 65536, 100));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a[65536] = 'x';
    EXPECT_EQ(b[0], 'x'); // two views of one section
    EXPECT_EQ(MapViewOfFile(h, FILE_MAP_READ, 0, 100, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MAPPED_ALIGNMENT));
    EXPECT_EQ(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 300000), nullptr);
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    UnmapViewOfFile(a);
    UnmapViewOfFile(b);
    CloseHandle(h);
}

TEST(NamedObjects, SecurityFollowsTheDaclAndTheFileMode) {
    SKIP_UNLESS_ROOT("run a helper as another user");
    TestRoot root;
    StopEventSecurity sec;
    Handle e(CreateEventW(&sec.sa, TRUE, FALSE, L"Global\\StopTest"));
    ASSERT_NE(e.h, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat((root.path() + "/objects/StopTest").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u); // others may read (wait), not write (set)
    // A non-administrator may open it to wait, not to set it.
    EXPECT_EQ(runHelper({"open-sync", "Global\\StopTest"}, testsupport::nobodyUid()), 0);
    EXPECT_EQ(runHelper({"set-event", "Global\\StopTest"}, testsupport::nobodyUid()), ERROR_ACCESS_DENIED);
    ChildProcess waiter({helper(), "wait-event", "Global\\StopTest", "20000"}, as(testsupport::nobodyUid()));
    ASSERT_EQ(waiter.readLine(), "ready");
    EXPECT_EQ(runHelper({"set-event", "Global\\StopTest"}), 0); // root may
    EXPECT_EQ(exitCode(waiter), 0);

    // The owner reported is the backing file's: root is SYSTEM.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetSecurityInfo(e, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &sd),
              0u);
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(owner, &text);
    EXPECT_STREQ(text, L"S-1-5-18");
    LocalFree(text);
    ACL_SIZE_INFORMATION info{};
    GetAclInformation(dacl, &info, sizeof info, AclSizeInformation);
    EXPECT_EQ(info.AceCount, 3u);
    LocalFree(sd);
}

TEST(NamedObjects, AnObjectMadeByAnotherUserReportsThatOwner) {
    SKIP_UNLESS_ROOT("run a helper as another user");
    TestRoot root;
    Handle first(CreateEventW(nullptr, TRUE, FALSE, L"Global\\First")); // root makes the objects folder
    ChildProcess holder({helper(), "hold-event", "Global\\Squat"}, as(testsupport::nobodyUid()));
    ASSERT_EQ(holder.readLine(), "ready");
    Handle e(CreateEventW(nullptr, TRUE, FALSE, L"Global\\Squat"));
    ASSERT_NE(e.h, nullptr) << GetLastError(); // root opens anything
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetSecurityInfo(e, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd),
              0u);
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(owner, &text);
    EXPECT_EQ(std::wstring(text).rfind(L"S-1-5-21-", 0), 0u) << text;
    EXPECT_EQ(std::wstring(text).substr(std::wstring(text).rfind(L'-') + 1), L"66534");
    LocalFree(text);
    LocalFree(sd);
}

// ---- Another account in the objects folder: what it can lock or plant there never makes root's
// calls wait or fail ----

namespace {

// An account made for the test, and what it does in the objects folder as lock_squatter.
class AnotherAccount : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT("to make a second account and run programs as it");
        account_ = std::make_unique<testsupport::TestAccount>();
        ASSERT_TRUE(account_->ok());
        root_ = std::make_unique<TestRoot>();
        // Root makes the folder, as machine setup does, and holds an object in it.
        first_ = std::make_unique<Handle>(CreateEventW(nullptr, TRUE, FALSE, L"Global\\First"));
        ASSERT_NE(first_->h, nullptr);
    }
    std::string objects() const { return root_->path() + "/objects"; }
    // Runs lock_squatter as the other account; it holds what it took until the test ends.
    ChildProcess& squat(const std::vector<std::string>& args) {
        std::vector<std::string> argv{testsupport::binPath("lock_squatter")};
        argv.insert(argv.end(), args.begin(), args.end());
        squatters_.push_back(std::make_unique<ChildProcess>(argv, account_->asThisAccount()));
        return *squatters_.back();
    }
    // objects_helper as root, in a process of its own: a call that waited for ever could not be
    // taken back from a thread of the test. -1 when it has not ended within 20 s.
    int asRoot(const std::vector<std::string>& args) { return runHelper(args); }

    std::unique_ptr<testsupport::TestAccount> account_;
    std::unique_ptr<TestRoot> root_;
    std::unique_ptr<Handle> first_;
    std::vector<std::unique_ptr<ChildProcess>> squatters_;
};

} // namespace

TEST_F(AnotherAccount, ALockOnTheObjectsFolderMakesNobodyWait) {
    ASSERT_EQ(squat({"flock", objects() + "/.lock"}).readLine(), "ready");
    EXPECT_EQ(asRoot({"create-event", "Global\\AfterTheLock"}), 0);
    EXPECT_EQ(asRoot({"create-event", "Global\\First"}), ERROR_ALREADY_EXISTS);
}

// The file of an object whose holder ended without closing it (killed), which the other account may
// open for waiting, so that it can open the file and lock it.
TEST_F(AnotherAccount, LocksOnAnObjectsFileMakeNobodyWait) {
    {
        ChildProcess maker({helper(), "hold-waitable", "Global\\Held"});
        ASSERT_EQ(maker.readLine(), "ready");
    } // killed
    ASSERT_EQ(squat({"flock", objects() + "/Held"}).readLine(), "ready");
    // A shared lock, as a holder's: it keeps the object as a handle would.
    ASSERT_EQ(squat({"ofd", "read", objects() + "/Held", "0", "0"}).readLine(), "ready");
    // A lock for writing needs the file open for writing, which only its owner may.
    EXPECT_EQ(squat({"ofd", "write", objects() + "/Held", "0", "0"}).readLine(), "error 13");
    EXPECT_EQ(asRoot({"create-event", "Global\\Held"}), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(asRoot({"set-event", "Global\\Held"}), 0);
}

// Whatever the other account leaves under an object's name is replaced by a new object.
TEST_F(AnotherAccount, NamesPlantedUnderAnObjectsNameAreReplaced) {
    const std::string victim = root_->writeFile("victim.txt", "keep");
    struct Case {
        const char* what;
        std::vector<std::string> plant; // lock_squatter's arguments after the command; the path is added
        const char* command;
    } cases[] = {
        {"a symbolic link", {victim}, "link"},
        {"a folder", {}, "folder"},
        {"a FIFO", {}, "fifo"},
        {"a file of junk it holds", {}, "junk"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "Planted" + std::to_string(n++);
        std::vector<std::string> args{c.command, objects() + "/" + name};
        args.insert(args.end(), c.plant.begin(), c.plant.end());
        ASSERT_EQ(squat(args).readLine(), "ready");
        const std::wstring object = L"Global\\" + platform::utf8ToWide(name);
        Handle e(CreateEventW(nullptr, TRUE, FALSE, object.c_str()));
        ASSERT_NE(e.h, nullptr) << GetLastError();
        EXPECT_EQ(GetLastError(), 0u); // created
        EXPECT_EQ(asRoot({"create-event", platform::wideToUtf8(object)}), ERROR_ALREADY_EXISTS);
    }
    EXPECT_EQ(testsupport::readFile(victim), "keep");

    // The file of an object whose last holder ended, locked exclusively by an account that may write
    // it (here the account that made the object), is no object any more either.
    EXPECT_EQ(runHelper({"create-event", "Global\\Abandoned"}, account_->uid()), 0);
    ASSERT_EQ(squat({"ofd", "write", objects() + "/Abandoned", "0", "0"}).readLine(), "ready");
    Handle fresh(CreateEventW(nullptr, TRUE, FALSE, L"Global\\Abandoned"));
    ASSERT_NE(fresh.h, nullptr) << GetLastError();
    EXPECT_EQ(GetLastError(), 0u);
}

// ---- Objects whose wait point is a file descriptor (process handles use pidfds) ----

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Signalled while its eventfd is readable (as a pidfd of an ended process stays readable).
class FdObject : public platform::KernelObject {
public:
    FdObject() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
    ~FdObject() override { ::close(fd_); }
    platform::ObjectType type() const override { return platform::ObjectType::Process; }
    bool waitable() const override { return true; }
    platform::WaitPoint waitPoint() override {
        platform::WaitPoint wp;
        wp.fd = fd_;
        return wp;
    }
    platform::AcquireResult tryAcquire() override {
        return isSignalled() ? platform::AcquireResult::Acquired : platform::AcquireResult::NotSignalled;
    }
    bool isSignalled() override {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    void signal() {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }

private:
    int fd_;
};

} // namespace

TEST(Waits, DescriptorObjectsWakeWaitsAloneAndTogetherWithFutexObjects) {
    auto fdObj = std::make_shared<FdObject>();
    Handle process(platform::insertHandle(fdObj, SYNCHRONIZE));
    Handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE both[] = {event, process};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 20), static_cast<DWORD>(WAIT_TIMEOUT));

    // A sleeping wait on both kinds wakes for either.
    DWORD result = 0;
    std::thread waiter([&] { result = WaitForMultipleObjects(2, both, FALSE, 20000); });
    std::this_thread::sleep_for(30ms);
    SetEvent(event);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    std::thread waiter2([&] { result = WaitForMultipleObjects(2, both, FALSE, 20000); });
    std::this_thread::sleep_for(30ms);
    fdObj->signal();
    waiter2.join();
    EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
    // Alone, and in a wait-all with an event.
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
    std::thread setter([&] {
        std::this_thread::sleep_for(30ms);
        SetEvent(event);
    });
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20000), WAIT_OBJECT_0);
    setter.join();
}
