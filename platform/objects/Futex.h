// Futex helpers of the kernel objects.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

namespace platform {

inline void futexWakeAll(const void* word, bool shared) {
    ::syscall(SYS_futex, word, FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG), INT_MAX, nullptr, nullptr, 0);
}

inline uint32_t currentTid() {
    static thread_local uint32_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
    return tid;
}

} // namespace platform
