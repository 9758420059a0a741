// WaitForSingleObject / WaitForMultipleObjects: every object names a futex word (or a file
// descriptor); the waiter reads the words, tries the objects, and sleeps in one futex_waitv call
// (poll for descriptors) until a word changes or the time is up. No polling loop. An object may
// also name a connection the waiter reads while it sleeps (see WaitSource).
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
    if (woken < 0) return -1;
    return static_cast<long>(sleepers[static_cast<size_t>(woken)].object);
}

uint32_t readWord(const uint32_t* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }

// The eventfd through which objects tell this thread that they changed while it sleeps in poll().
int threadWakeFd() {
    struct Holder {
        int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ~Holder() {
            if (fd >= 0) ::close(fd);
        }
    };
    static thread_local Holder holder;
    return holder.fd;
}

constexpr size_t kTurnSleeper = static_cast<size_t>(-1);

// Sleeps while connections of the objects (see WaitSource) have receives pending that complete
// only when somebody reads. When this thread gets every connection's turn and every object it
// sleeps on can write to a descriptor, it sleeps in one poll() on the connections, its eventfd and
// the objects' descriptors, then reads what came (one wake-up per message, no helper thread).
// Otherwise it sleeps as usual: on the words of the turns it could not get (the holder reads for
// it), with the connections' readers reading for it where it holds the turn but cannot poll.
// Returns the object index whose futex word woke the sleep (-1 otherwise).
long sleepReading(std::vector<std::shared_ptr<KernelObject>>& objs, const std::vector<Sleeper>& sleepers,
                  const std::vector<pollfd>& fds, const std::vector<std::shared_ptr<WaitSource>>& sources,
                  const Deadline& d) {
    std::vector<uint32_t> turnValues;
    std::vector<bool> taken;
    bool allTaken = true;
    for (auto& s : sources) {
        turnValues.push_back(readWord(s->turnWord()));
        bool got = s->tryTakeTurn();
        if (!got) {
            // Registered before looking again: the holder's release changes the word after this.
            s->turnWaiter(1);
            got = s->tryTakeTurn();
            if (got) s->turnWaiter(-1);
        }
        taken.push_back(got);
        allTaken = allTaken && got;
    }

    if (allTaken) {
        const int efd = threadWakeFd();
        std::vector<KernelObject*> registered;
        bool pollable = efd >= 0;
        for (size_t i = 0; i < sleepers.size() && pollable; ++i) {
            KernelObject* o = objs[sleepers[i].object].get();
            if (o->addPoller(efd)) registered.push_back(o);
            else pollable = false;
        }
        bool changed = false;
        if (pollable) {
            // A change before the registration wrote nothing to the descriptor: look again.
            for (auto& s : sleepers) changed = changed || __atomic_load_n(s.word, __ATOMIC_SEQ_CST) != s.value;
            if (!changed) {
                std::vector<pollfd> p = fds;
                const size_t first = p.size();
                for (auto& s : sources) p.push_back(pollfd{s->descriptor(), POLLIN, 0});
                p.push_back(pollfd{efd, POLLIN, 0});
                ::poll(p.data(), p.size(), msLeft(d));
                for (KernelObject* o : registered) o->removePoller(efd);
                // A count written between poll's return and the removal wakes the next sleep
                // once, which drains it then.
                if (p.back().revents != 0) {
                    uint64_t count;
                    [[maybe_unused]] ssize_t n = ::read(efd, &count, sizeof count);
                }
                for (size_t i = 0; i < sources.size(); ++i) sources[i]->readReadyAndRelease(p[first + i].revents != 0);
                return -1;
            }
        }
        for (KernelObject* o : registered) o->removePoller(efd);
        if (!registered.empty()) { // what an object wrote meanwhile
            uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(efd, &count, sizeof count);
        }
        if (changed) {
            for (auto& s : sources) s->readReadyAndRelease(false);
            return -1;
        }
    }

    // The usual sleep, with the words of the turns taken by others.
    std::vector<Sleeper> all = sleepers;
    for (size_t i = 0; i < sources.size(); ++i) {
        if (taken[i]) {
            sources[i]->readReadyAndRelease(false);
            sources[i]->readerHelp(1);
        } else {
            all.push_back(Sleeper{sources[i]->turnWord(), turnValues[i], false, kTurnSleeper});
        }
    }
    long woken;
    if (fds.empty()) {
        long w = futexSleep(all, nullptr, d);
        woken = w >= 0 ? static_cast<long>(all[static_cast<size_t>(w)].object) : -1;
    } else {
        woken = sleepOn(all, fds, d);
    }
    for (size_t i = 0; i < sources.size(); ++i) {
        if (taken[i]) sources[i]->readerHelp(-1);
        else sources[i]->turnWaiter(-1);
    }
    return woken == static_cast<long>(kTurnSleeper) ? -1 : woken;
}

// The connections of the objects with receives pending that their waiters read for.
std::vector<std::shared_ptr<WaitSource>> wantedSources(std::vector<std::shared_ptr<KernelObject>>& objs) {
    std::vector<std::shared_ptr<WaitSource>> sources;
    for (auto& o : objs) {
        auto s = o->waitSource();
        if (!s || !s->wanted()) continue;
        bool seen = false;
        for (auto& t : sources) seen = seen || t == s;
        if (!seen) sources.push_back(std::move(s));
    }
    return sources;
}

// Reads, without sleeping, what has already come on the connections with receives pending; true
// when a frame was read. Where another thread holds the turn, waits for the frame it has in hand
// or is about to read, if any: that may be the message of this wait's receive.
bool readArrived(const std::vector<std::shared_ptr<WaitSource>>& sources) {
    bool read = false;
    for (auto& s : sources) {
        if (s->tryTakeTurn()) {
            pollfd p{s->descriptor(), POLLIN, 0};
            const bool readable = ::poll(&p, 1, 0) > 0;
            s->readReadyAndRelease(readable);
            read = read || readable;
        } else if (s->awaitOthersFrame()) {
            read = true;
        }
    }
    return read;
}

DWORD waitAny(std::vector<std::shared_ptr<KernelObject>>& objs, const Deadline& d) {
    std::vector<WaitPoint> points;
    for (auto& o : objs) points.push_back(o->waitPoint());
    long wokenBy = -1;
    bool readOnce = true;
    constexpr int kLooks = 64;
    int looks = 0;
    for (;;) {
        std::vector<uint32_t> values(objs.size());
        for (size_t i = 0; i < objs.size(); ++i)
            if (points[i].futexWord) values[i] = readWord(points[i].futexWord);
        // A message that came before another object was signalled completes its receive first, as
        // it would have had a reader taken it at once: read what has come before choosing, and
        // choose only among the objects seen signalled before that read. One signalled after it
        // may come after a message the read did not find yet: the next turn reads again.
        uint64_t seen = ~uint64_t{0};
        if (readOnce) {
            const auto sources = wantedSources(objs);
            if (sources.empty()) {
                readOnce = false;
            } else {
                uint32_t handled = 0; // a sum of counters that only grow: any change changes it
                for (auto& s : sources) handled += s->framesHandled();
                seen = 0;
                for (size_t i = 0; i < objs.size(); ++i)
                    if (objs[i]->isSignalled()) seen |= uint64_t{1} << i;
                // Each frame read may be another thread's reply: read on while frames come and
                // the receive is still pending. A frame another thread handled after the look
                // may have completed a receive the look saw pending: look again. While others
                // keep reading, a wait settles for what it saw after a bounded number of looks.
                if (seen != 0 && readArrived(sources)) continue;
                uint32_t handledNow = 0;
                for (auto& s : sources) handledNow += s->framesHandled();
                if (seen != 0 && handledNow != handled && ++looks < kLooks) continue;
            }
        }
        for (size_t i = 0; i < objs.size(); ++i) {
            if (!(seen & (uint64_t{1} << i))) continue;
            AcquireResult r = objs[i]->tryAcquire();
            if (r == AcquireResult::NotSignalled) continue;
            // A wake-up meant for the object that woke us is passed on when we took another one.
            if (wokenBy >= 0 && static_cast<size_t>(wokenBy) != i)
                futexWakeAll(points[wokenBy].futexWord, points[wokenBy].shared);
            return (r == AcquireResult::Abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
        }
        if (expired(d)) {
            // A wait without time still reads what has come for the receives it waits on.
            if (readOnce) {
                readOnce = false;
                if (readArrived(wantedSources(objs))) continue;
            }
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
        auto sources = wantedSources(objs);
        wokenBy = sources.empty() ? sleepOn(sleepers, fds, d) : sleepReading(objs, sleepers, fds, sources, d);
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
        // The connections' readers read for the receives pending on these objects.
        auto sources = wantedSources(objs);
        for (auto& s : sources) s->readerHelp(1);
        sleepOn(sleepers, fds, d);
        for (auto& s : sources) s->readerHelp(-1);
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
