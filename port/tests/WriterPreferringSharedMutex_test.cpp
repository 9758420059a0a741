#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testsupport/Eventually.h"
#include "port/sync/WriterPreferringSharedMutex.h"

namespace {

using namespace std::chrono_literals;
using tavrin::WriterPreferringSharedMutex;
using testsupport::eventually;

// Records the order in which threads got the lock.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(const std::string& e) {
        std::lock_guard g(mutex);
        entries.push_back(e);
    }
    std::vector<std::string> get() {
        std::lock_guard g(mutex);
        return entries;
    }
};

TEST(ConcurrentWriterPreferringSharedMutex, AWaitingWriterKeepsNewReadersOut) {
    WriterPreferringSharedMutex lock;
    Journal journal;
    lock.lock_shared(); // the first reader
    std::thread writer([&] {
        lock.lock();
        journal.add("writer");
        lock.unlock();
    });
    EXPECT_TRUE(eventually([&] { return lock.waitingWriters() == 1; })); // the writer waits for the reader
    std::thread reader([&] {
        lock.lock_shared();
        journal.add("second reader");
        lock.unlock_shared();
    });
    // The second reader either queues behind the writer or (wrongly) comes in.
    EXPECT_TRUE(eventually([&] { return lock.waitingReaders() == 1 || !journal.get().empty(); }));
    EXPECT_TRUE(journal.get().empty()) << "a reader came in while a writer waited";
    lock.unlock_shared();
    writer.join();
    reader.join();
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"writer", "second reader"}));
}

TEST(ConcurrentWriterPreferringSharedMutex, ReadersShareAndATimedOutWriterLetsWaitingReadersIn) {
    WriterPreferringSharedMutex lock;
    lock.lock_shared();
    lock.lock_shared(); // two readers at once
    // A reader must come to wait behind the timed writer before the writer gives up; should the
    // writer's time run out first, the round is tried again with more time.
    bool readerWasHeldBack = false;
    for (auto timeout = 100ms; !readerWasHeldBack && timeout <= 12800ms; timeout *= 2) {
        std::atomic<bool> writerGaveUp{false};
        std::thread timedWriter([&] {
            EXPECT_FALSE(lock.try_lock_for(timeout));
            writerGaveUp = true;
        });
        EXPECT_TRUE(eventually([&] { return lock.waitingWriters() == 1 || writerGaveUp; }));
        std::atomic<bool> readerIn{false};
        std::thread reader([&] {
            lock.lock_shared(); // held back by the waiting writer, let in when it gives up
            readerIn = true;
            lock.unlock_shared();
        });
        EXPECT_TRUE(eventually([&] { return lock.waitingReaders() == 1 || readerIn; }));
        readerWasHeldBack = !readerIn;
        timedWriter.join();
        reader.join();
        EXPECT_TRUE(readerIn);
    }
    EXPECT_TRUE(readerWasHeldBack);
    lock.unlock_shared();
    lock.unlock_shared();
    EXPECT_TRUE(lock.try_lock_for(0ms));
    lock.unlock();
}

TEST(ConcurrentWriterPreferringSharedMutex, WritersExcludeEachOtherAndReaders) {
    WriterPreferringSharedMutex lock;
    int counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                lock.lock();
                if (inside.fetch_add(1) != 0) overlap = true;
                ++counter;
                inside.fetch_sub(1);
                lock.unlock();
                lock.lock_shared();
                if (inside.load() != 0) overlap = true;
                lock.unlock_shared();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter, 2000);
}

} // namespace
