/*
 * One std::mutex guards the counters and the writer flag. Writers register in waitingWriters_
 * before they wait, and lock_shared refuses entry while that count is nonzero, which is what gives
 * writers their preference.
 */
#include "port/sync/WriterPreferringSharedMutex.h"

namespace tavrin {

void WriterPreferringSharedMutex::lock() {
    std::unique_lock guard(mutex_);
    ++waitingWriters_;
    // A writer waits until no other writer holds the lock and every current reader has left.
    // Readers that arrive after the increment are already kept out.
    writersGate_.wait(guard, [&] { return !writer_ && readers_ == 0; });
    --waitingWriters_;
    writer_ = true;
}

bool WriterPreferringSharedMutex::try_lock_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(mutex_);
    ++waitingWriters_;
    const bool granted = writersGate_.wait_until(guard, deadline, [&] { return !writer_ && readers_ == 0; });
    --waitingWriters_;
    if (granted) {
        writer_ = true;
    } else if (waitingWriters_ == 0) {
        // Readers held back only by this writer may go on.
        readersGate_.notify_all();
    }
    return granted;
}

void WriterPreferringSharedMutex::unlock() {
    {
        std::lock_guard guard(mutex_);
        writer_ = false;
    }
    // Both gates are woken after the lock is released. Readers woken while another writer waits
    // recheck mayEnter and sleep again, so the waiting writer goes first.
    writersGate_.notify_all();
    readersGate_.notify_all();
}

void WriterPreferringSharedMutex::lock_shared() {
    std::unique_lock guard(mutex_);
    auto mayEnter = [&] { return !writer_ && waitingWriters_ == 0; };
    if (!mayEnter()) {
        ++waitingReaders_;
        readersGate_.wait(guard, mayEnter);
        --waitingReaders_;
    }
    ++readers_;
}

void WriterPreferringSharedMutex::unlock_shared() {
    bool last = false;
    {
        std::lock_guard guard(mutex_);
        last = --readers_ == 0;
    }
    // Only the last reader's exit can make readers_ == 0, so earlier exits do not wake writers.
    if (last) writersGate_.notify_all();
}

size_t WriterPreferringSharedMutex::waitingWriters() const {
    std::lock_guard guard(mutex_);
    return waitingWriters_;
}

size_t WriterPreferringSharedMutex::waitingReaders() const {
    std::lock_guard guard(mutex_);
    return waitingReaders_;
}

} // namespace tavrin
