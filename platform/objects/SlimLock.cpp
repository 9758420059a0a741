// Slim reader/writer locks on one 32-bit futex word in the lock's pointer-sized storage:
//   bit 31      held exclusively
//   bit 30      someone sleeps on the word (the next release that clears it wakes everyone)
//   bits 16-29  exclusive acquirers waiting
//   bits 0-15   shared holders
// An exclusive acquirer counts itself as waiting before it looks at the word, and a shared
// acquirer goes in only while no exclusive one holds or waits: writers are preferred.
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "objects/Futex.h"
#include "win/synch.h"

namespace {

constexpr uint32_t kExclusive = 1u << 31;
constexpr uint32_t kSleepers = 1u << 30;
constexpr uint32_t kOneWaiter = 1u << 16;
constexpr uint32_t kWaiters = 0x3FFFu << 16;
constexpr uint32_t kReaders = 0xFFFFu;

static_assert(sizeof(SRWLOCK) >= sizeof(uint32_t) && alignof(SRWLOCK) >= alignof(uint32_t));

std::atomic_ref<uint32_t> wordOf(PSRWLOCK lock) { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(lock)); }

// Marks the word as slept on and sleeps while it still holds state | kSleepers. False when the
// word changed before the mark was set (the caller looks again).
bool sleepOn(PSRWLOCK lock, std::atomic_ref<uint32_t> word, uint32_t state) {
    if (!(state & kSleepers) && !word.compare_exchange_weak(state, state | kSleepers, std::memory_order_relaxed))
        return false;
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(lock), FUTEX_WAIT | FUTEX_PRIVATE_FLAG, state | kSleepers,
              nullptr, nullptr, 0);
    return true;
}

void wakeAll(PSRWLOCK lock) { platform::futexWakeAll(lock, false); }

} // namespace

void InitializeSRWLock(PSRWLOCK lock) { lock->Ptr = nullptr; }

BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock) {
    auto word = wordOf(lock);
    uint32_t state = word.load(std::memory_order_relaxed);
    while (!(state & (kExclusive | kWaiters)))
        if (word.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed))
            return TRUE;
    return FALSE;
}

void AcquireSRWLockShared(PSRWLOCK lock) {
    auto word = wordOf(lock);
    for (;;) {
        uint32_t state = word.load(std::memory_order_relaxed);
        if (!(state & (kExclusive | kWaiters))) {
            if (word.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return;
            continue;
        }
        sleepOn(lock, word, state);
    }
}

void ReleaseSRWLockShared(PSRWLOCK lock) {
    auto word = wordOf(lock);
    const uint32_t after = word.fetch_sub(1, std::memory_order_release) - 1;
    // The last reader out lets a waiting writer in.
    if ((after & kReaders) == 0 && (after & kSleepers) &&
        (word.fetch_and(~kSleepers, std::memory_order_relaxed) & kSleepers))
        wakeAll(lock);
}

BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock) {
    auto word = wordOf(lock);
    uint32_t state = word.load(std::memory_order_relaxed);
    while (!(state & (kExclusive | kReaders)))
        if (word.compare_exchange_weak(state, state | kExclusive, std::memory_order_acquire, std::memory_order_relaxed))
            return TRUE;
    return FALSE;
}

void AcquireSRWLockExclusive(PSRWLOCK lock) {
    auto word = wordOf(lock);
    uint32_t state = 0;
    if (word.compare_exchange_strong(state, kExclusive, std::memory_order_acquire, std::memory_order_relaxed)) return;
    word.fetch_add(kOneWaiter, std::memory_order_relaxed);
    for (;;) {
        state = word.load(std::memory_order_relaxed);
        if (!(state & (kExclusive | kReaders))) {
            if (word.compare_exchange_weak(state, (state - kOneWaiter) | kExclusive, std::memory_order_acquire,
                                           std::memory_order_relaxed))
                return;
            continue;
        }
        sleepOn(lock, word, state);
    }
}

void ReleaseSRWLockExclusive(PSRWLOCK lock) {
    auto word = wordOf(lock);
    if (word.fetch_and(~(kExclusive | kSleepers), std::memory_order_release) & kSleepers) wakeAll(lock);
}
