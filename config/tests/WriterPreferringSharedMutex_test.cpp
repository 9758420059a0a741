/*
 * Tests WriterPreferringSharedMutex by timing threads with sleeps: a writer waiting on a reader
 * keeps later readers out, a writer that times out lets the readers it held back in, and writers
 * exclude each other and readers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port/sync/WriterPreferringSharedMutex.h"

namespace {

using namespace std::chrono_literals;
using tavrin::WriterPreferringSharedMutex;

// Records the order in which threads got the lock.
struct Journal {
    // Guards entries, since the lock-holding threads add to it while the test thread reads it; get
    // returns a copy taken under the lock.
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
        std::this_thread::sleep_for(50ms);
        lock.unlock();
    });
    // The sleeps only make the intended order likely: the writer is already blocked in lock()
    // before the second reader calls lock_shared().
    std::this_thread::sleep_for(100ms); // the writer now waits for the first reader
    std::thread reader([&] {
        lock.lock_shared();
        journal.add("second reader");
        lock.unlock_shared();
    });
    std::this_thread::sleep_for(100ms);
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
    std::atomic<bool> secondReaderIn{false};
    // The two shared holds outlast the 300 ms, so try_lock_for has to give up and return false.
    std::thread timedWriter([&] { EXPECT_FALSE(lock.try_lock_for(300ms)); });
    std::this_thread::sleep_for(100ms);
    std::thread reader([&] {
        lock.lock_shared(); // held back by the waiting writer, then let in when it gives up
        secondReaderIn = true;
        lock.unlock_shared();
    });
    timedWriter.join();
    reader.join();
    EXPECT_TRUE(secondReaderIn);
    lock.unlock_shared();
    lock.unlock_shared();
    // With no holder left, even a zero timeout takes the lock.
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
                // A nonzero value from fetch_add means another writer was inside; a reader that
                // sees inside nonzero overlapped a writer. Four threads of 500 iterations give the
                // expected 2000.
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
