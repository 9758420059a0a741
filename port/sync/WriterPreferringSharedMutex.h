// A reader/writer lock with a timed exclusive attempt in which a waiting writer keeps new readers
// out: once a writer waits, shared lockers queue behind it, so a stream of readers cannot starve it.
// Not recursive: a thread that holds shared ownership and asks for it again while a writer waits
// blocks for good.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tavrin {

class WriterPreferringSharedMutex {
public:
    WriterPreferringSharedMutex() = default;
    WriterPreferringSharedMutex(const WriterPreferringSharedMutex&) = delete;
    WriterPreferringSharedMutex& operator=(const WriterPreferringSharedMutex&) = delete;

    void lock();
    bool try_lock_until(std::chrono::steady_clock::time_point deadline);
    template <typename Rep, typename Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
        return try_lock_until(std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    }
    void unlock();

    void lock_shared();
    void unlock_shared();

    // How many writers and readers wait for the lock at this moment (for tests that order threads
    // on what the lock does).
    size_t waitingWriters() const;
    size_t waitingReaders() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable readersGate_;
    std::condition_variable writersGate_;
    size_t readers_ = 0;
    size_t waitingWriters_ = 0;
    size_t waitingReaders_ = 0;
    bool writer_ = false;
};

} // namespace tavrin
