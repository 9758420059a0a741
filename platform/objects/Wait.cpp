// WaitForSingleObject / WaitForMultipleObjects: every object names a futex word (or a file
// descriptor); the waiter reads the words, tries the objects, and sleeps in one futex_waitv call
// (poll for descriptors) until a word changes or the time is up. No polling loop.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "objects/Futex.h"
#include "objects/KernelObject.h"
#include "win/errors.h"
#include "win/handles.h"

namespace platform {

namespace {

struct Deadline {
    bool infinite = true;
    timespec at{};
};

Deadline deadlineAfter(DWORD ms) {
    Deadline d;
    if (ms == INFINITE) return d;
    d.infinite = false;
    clock_gettime(CLOCK_MONOTONIC, &d.at);
    d.at.tv_sec += ms / 1000;
    d.at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (d.at.tv_nsec >= 1000000000L) {
        d.at.tv_sec += 1;
        d.at.tv_nsec -= 1000000000L;
    }
    return d;
}

// Milliseconds left (rounded up); -1 for no deadline.
int msLeft(const Deadline& d) {
    if (d.infinite) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = (d.at.tv_sec - now.tv_sec) * 1000000000LL + (d.at.tv_nsec - now.tv_nsec);
    if (ns <= 0) return 0;
    long long ms = (ns + 999999) / 1000000;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

bool expired(const Deadline& d) { return !d.infinite && msLeft(d) == 0; }

struct Sleeper {
    const uint32_t* word;
    uint32_t value;
    bool shared;
    size_t object;
};

// Sleeps on futex words; returns the index of the sleeper that was woken, or -1.
long futexSleep(const std::vector<Sleeper>& sleepers, const uint32_t* cancelWord, const Deadline& d) {
    std::vector<futex_waitv> v;
    v.reserve(sleepers.size() + 1);
    for (auto& s : sleepers) {
        futex_waitv w{};
        w.val = s.value;
        w.uaddr = reinterpret_cast<uintptr_t>(s.word);
        w.flags = FUTEX_32 | (s.shared ? 0 : FUTEX_PRIVATE_FLAG);
        v.push_back(w);
    }
    if (cancelWord) {
        futex_waitv w{};
        w.val = 0;
        w.uaddr = reinterpret_cast<uintptr_t>(cancelWord);
        w.flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
        v.push_back(w);
    }
    const timespec* timeout = d.infinite ? nullptr : &d.at;
    long rc = ::syscall(SYS_futex_waitv, v.data(), static_cast<unsigned>(v.size()), 0u, timeout, CLOCK_MONOTONIC);
    return rc >= 0 && static_cast<size_t>(rc) < sleepers.size() ? rc : -1;
}

// Sleeps until a futex word changes, a descriptor becomes readable or the deadline passes.
// Returns the object index whose futex word woke the sleep (-1 otherwise).
long sleepOn(const std::vector<Sleeper>& sleepers, const std::vector<pollfd>& fds, const Deadline& d) {
    if (fds.empty() && !sleepers.empty()) {
        long woken = futexSleep(sleepers, nullptr, d);
        return woken >= 0 ? static_cast<long>(sleepers[static_cast<size_t>(woken)].object) : -1;
    }
    if (sleepers.empty()) { // descriptors only (or nothing to sleep on: wait for the deadline)
        std::vector<pollfd> p = fds;
        ::poll(p.data(), p.size(), msLeft(d));
        return -1;
    }
    // Descriptors and futex words together: a helper thread sleeps on the words and reports
    // through an eventfd that the poll includes.
    int efd = ::eventfd(0, EFD_CLOEXEC);
    if (efd < 0) return -1;
    uint32_t cancel = 0;
    long woken = -1;
    std::thread helper([&] {
        woken = futexSleep(sleepers, &cancel, d);
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
    });
    std::vector<pollfd> p = fds;
    p.push_back(pollfd{efd, POLLIN, 0});
    ::poll(p.data(), p.size(), msLeft(d));
    __atomic_store_n(&cancel, 1u, __ATOMIC_RELEASE);
    futexWakeAll(&cancel, false);
    helper.join();
    ::close(efd);
    return woken >= 0 ? static_cast<long>(sleepers[static_cast<size_t>(woken)].object) : -1;
}

uint32_t readWord(const uint32_t* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }

DWORD waitAny(std::vector<std::shared_ptr<KernelObject>>& objs, const Deadline& d) {
    std::vector<WaitPoint> points;
    for (auto& o : objs) points.push_back(o->waitPoint());
    long wokenBy = -1;
    for (;;) {
        std::vector<uint32_t> values(objs.size());
        for (size_t i = 0; i < objs.size(); ++i)
            if (points[i].futexWord) values[i] = readWord(points[i].futexWord);
        for (size_t i = 0; i < objs.size(); ++i) {
            AcquireResult r = objs[i]->tryAcquire();
            if (r == AcquireResult::NotSignalled) continue;
            // A wake-up meant for the object that woke us is passed on when we took another one.
            if (wokenBy >= 0 && static_cast<size_t>(wokenBy) != i)
                futexWakeAll(points[wokenBy].futexWord, points[wokenBy].shared);
            return (r == AcquireResult::Abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
        }
        if (expired(d)) {
            if (wokenBy >= 0) futexWakeAll(points[wokenBy].futexWord, points[wokenBy].shared);
            return WAIT_TIMEOUT;
        }
        std::vector<Sleeper> sleepers;
        std::vector<pollfd> fds;
        bool again = false;
        for (size_t i = 0; i < objs.size() && !again; ++i) {
            if (points[i].futexWord) {
                std::optional<uint32_t> v = objs[i]->prepareSleep(values[i]);
                if (!v) again = true;
                else sleepers.push_back(Sleeper{points[i].futexWord, *v, points[i].shared, i});
            } else if (points[i].fd >= 0) {
                fds.push_back(pollfd{points[i].fd, POLLIN, 0});
            }
        }
        if (again) continue;
        wokenBy = sleepOn(sleepers, fds, d);
    }
}

DWORD waitAll(std::vector<std::shared_ptr<KernelObject>>& objs, const Deadline& d) {
    std::vector<WaitPoint> points;
    for (auto& o : objs) points.push_back(o->waitPoint());
    for (;;) {
        std::vector<uint32_t> values(objs.size());
        for (size_t i = 0; i < objs.size(); ++i)
            if (points[i].futexWord) values[i] = readWord(points[i].futexWord);
        bool all = true;
        for (auto& o : objs) all = all && o->isSignalled();
        if (all) {
            size_t taken = 0;
            long abandoned = -1;
            for (; taken < objs.size(); ++taken) {
                AcquireResult r = objs[taken]->tryAcquire();
                if (r == AcquireResult::NotSignalled) break;
                if (r == AcquireResult::Abandoned && abandoned < 0) abandoned = static_cast<long>(taken);
            }
            if (taken == objs.size())
                return abandoned >= 0 ? WAIT_ABANDONED_0 + static_cast<DWORD>(abandoned) : WAIT_OBJECT_0;
            // Another waiter took one of them meanwhile: give back what we took and wait again.
            while (taken > 0) objs[--taken]->undoAcquire();
            continue;
        }
        if (expired(d)) return WAIT_TIMEOUT;
        std::vector<Sleeper> sleepers;
        std::vector<pollfd> fds;
        bool again = false;
        for (size_t i = 0; i < objs.size() && !again; ++i) {
            if (points[i].futexWord) {
                std::optional<uint32_t> v = objs[i]->isSignalled() ? std::optional<uint32_t>(values[i])
                                                                   : objs[i]->prepareSleep(values[i]);
                if (!v) again = true;
                else sleepers.push_back(Sleeper{points[i].futexWord, *v, points[i].shared, i});
            } else if (points[i].fd >= 0 && !objs[i]->isSignalled()) {
                fds.push_back(pollfd{points[i].fd, POLLIN, 0});
            }
        }
        if (again) continue;
        sleepOn(sleepers, fds, d);
    }
}

} // namespace

} // namespace platform

using namespace platform;

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<KernelObject>> objs;
    for (DWORD i = 0; i < count; ++i) {
        DWORD error = 0;
        auto o = referenceHandle(handles[i], ObjectType::Other, SYNCHRONIZE, &error);
        if (!o) {
            SetLastError(error);
            return WAIT_FAILED;
        }
        if (!o->waitable()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (waitAll) {
            for (auto& prev : objs)
                if (prev == o) { // the same object twice in a wait-all
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
        }
        objs.push_back(std::move(o));
    }
    Deadline d = deadlineAfter(milliseconds);
    return waitAll ? platform::waitAll(objs, d) : waitAny(objs, d);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, BOOL) {
    return WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}
