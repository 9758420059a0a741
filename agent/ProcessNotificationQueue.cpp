/*
 * Moves the driver's notifications off the main loop into one deque shared under mutex_ and
 * signalled by changed_. push bounds creations and blocked processes with separate counters, and
 * passes blocked processes through the coalescer before they are queued. work pops the
 * notifications in arrival order and calls the handler without the lock. Coalescing windows that
 * close are logged only by the worker, also outside the lock. stop, which the destructor also
 * runs, ends the worker and empties the queue.
 */
#include "agent/ProcessNotificationQueue.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "port/logging/Log.h"
#include "port/strings/Utf16.h"

namespace tavrin {

namespace {

constexpr const char* kLogFile = "Agent";

size_t workingSet() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) ? counters.WorkingSetSize : 0;
}

// Calls the handler the way the main loop would: what it throws is logged and the notification
// dropped.
template <typename Handle>
void handleLogged(bool veto, Handle handle) {
    // The worker loop sees no exception from the handler, since one escaping the thread's function
    // would call std::terminate.
    try {
        handle();
    } catch (const std::exception& e) {
        if (veto)
            LOG_AT(LogLevel::Error, kLogFile, L"Exception thrown while handling process veto: %S", e.what());
        else
            LOG_AT(LogLevel::Error, kLogFile, L"Exception thrown while handling process creation: %S", e.what());
    } catch (...) {
        if (veto)
            LOG_AT(LogLevel::Error, kLogFile, L"Unknown exception while handling process veto");
        else
            LOG_AT(LogLevel::Error, kLogFile, L"Unknown exception while handling process creation");
    }
}

} // namespace

ProcessNotificationQueue::ProcessNotificationQueue(ProcessNotificationHandler& handler, ServerChannel& channel)
    : ProcessNotificationQueue(handler, channel, Options{}) {}

ProcessNotificationQueue::ProcessNotificationQueue(ProcessNotificationHandler& handler, ServerChannel& channel,
                                                   Options options)
    : handler_(handler), channel_(channel), options_(std::move(options)), coalescer_(options_.coalescing) {
    // Only empty functions are replaced, so a measurement or compaction the caller set is kept.
    if (!options_.memoryInUse) options_.memoryInUse = workingSet;
    if (!options_.compact) options_.compact = [] { HeapCompact(GetProcessHeap(), 0); };
}

ProcessNotificationQueue::~ProcessNotificationQueue() { stop(); }

void ProcessNotificationQueue::start() {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = false;
    handledSinceMemoryCheck_ = 0;
    memoryAfterCompaction_ = options_.memoryInUse();
    worker_ = std::thread([this] { work(); });
}

void ProcessNotificationQueue::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Set under the lock because push checks it under the same lock, so nothing is queued once
        // the worker is told to end.
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    std::lock_guard<std::mutex> guard(mutex_);
    // Cleared here as well because the worker may never have run; after a join, the worker has
    // already cleared them itself.
    entries_.clear();
    creations_ = 0;
    vetoes_ = 0;
    vetoesWaiting_.clear();
}

void ProcessNotificationQueue::handleProcessCreation(const ProcessNotification& notification) {
    Sha1Digest digest;
    std::memcpy(digest.data(), notification.imageDigest, digest.size());
    // Read on the main loop's thread, the only one using the reported set, so two creations of one
    // image that arrive before the worker reports it are both queued.
    if (channel_.isImageReported(digest)) return;
    push(false, notification);
}

void ProcessNotificationQueue::handleProcessVeto(const ProcessNotification& notification) {
    push(true, notification);
}

void ProcessNotificationQueue::push(bool veto, const ProcessNotification& notification) {
    Entry entry{notification, veto};
    bool wake = true;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopping_) return;
        if (!veto) {
            // The bound is counted in Entry sizes: with the default 16 MiB, at most 16 MiB /
            // sizeof(Entry) creations wait, and any further one is only counted in dropped_.
            if ((creations_ + 1) * sizeof(Entry) > options_.maxQueuedBytes) {
                ++dropped_;
                return;
            }
            ++creations_;
        } else {
            Sha1Digest digest;
            std::memcpy(digest.data(), entry.notification.imageDigest, digest.size());
            const uint32_t parentPid = entry.notification.parentProcessId; // packed fields: read into values
            const uint32_t declared = entry.notification.imagePathLength;
            // The declared byte length is capped at the buffer's size and rounded down to whole
            // UTF-16 units, so a length of 7 becomes 6 bytes, which is 3 units.
            const std::wstring imagePath = fromUtf16le(entry.notification.imagePath,
                                                       std::min(declared, kMaxNotificationImagePathBytes) & ~1u,
                                                       LoneSurrogates::Replace);
            const size_t closedBefore = closed_.size();
            // The coalescer decides from the notification's own fields under the queue's lock; a
            // window it closes on the way goes into closed_ for the worker to log.
            if (!coalescer_.admit(digest, parentPid, imagePath, ThreatCoalescer::Clock::now(), closed_)) {
                ++coalesced_;
                wake = closed_.size() != closedBefore;
                if (!wake) return;
            } else {
                const auto waitingOfDigest = vetoesWaiting_.find(digest);
                // Over the bound, a new blocked process is dropped only when its digest already
                // has one waiting; a digest with none waiting is queued past the bound.
                if ((vetoes_ + 1) * sizeof(Entry) > options_.maxQueuedVetoBytes &&
                    waitingOfDigest != vetoesWaiting_.end()) {
                    ++vetoesDropped_;
                    return;
                }
                ++vetoes_;
                ++vetoesWaiting_[digest];
                entries_.push_back(entry);
            }
        }
        if (!veto) entries_.push_back(entry);
    }
    if (wake) changed_.notify_all();
}

void ProcessNotificationQueue::logCoalesced(const std::vector<ThreatCoalescer::Closed>& closed,
                                            std::chrono::milliseconds window) {
    for (const ThreatCoalescer::Closed& c : closed)
        LOG_AT(LogLevel::Warn, kLogFile, L"Blocked %d more executions of %s from parent process %d within %d ms: "
               L"reported as one threat", static_cast<int>(std::min<uint64_t>(c.repeats, 0x7FFFFFFF)), c.imagePath,
               c.parentPid, static_cast<int>(window.count()));
}

void ProcessNotificationQueue::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A window's end is not in the predicate: wait_until simply times out at that moment, and
    // closeEnded below then collects the window.
    const auto ready = [this] { return stopping_ || !entries_.empty() || !closed_.empty(); };
    for (;;) {
        // Woken by a notification, the stop, or the end of the oldest coalescing window.
        if (const auto end = coalescer_.nextEnd())
            changed_.wait_until(lock, *end, ready);
        else
            changed_.wait(lock, ready);
        std::vector<ThreatCoalescer::Closed> closed;
        closed.swap(closed_);
        for (auto& c : coalescer_.closeEnded(ThreatCoalescer::Clock::now())) closed.push_back(std::move(c));
        if (stopping_) {
            // What still waits is never handled once the stop began: a threat built now could no
            // longer be sent.
            const size_t vetoes = vetoes_;
            const uint64_t dropped = vetoesDropped_;
            vetoesDropped_ = 0;
            entries_.clear();
            creations_ = 0;
            vetoes_ = 0;
            vetoesWaiting_.clear();
            // Every open window is closed at the stop, so its repeats are still logged.
            for (auto& c : coalescer_.closeAll()) closed.push_back(std::move(c));
            lock.unlock();
            logCoalesced(closed, options_.coalescing.window);
            if (dropped != 0)
                LOG_AT(LogLevel::Warn, kLogFile,
                       L"Dropped %d blocked process notifications of programs already waiting: the queue was full",
                       static_cast<int>(std::min<uint64_t>(dropped, 0x7FFFFFFF)));
            if (vetoes != 0)
                LOG_AT(LogLevel::Warn, kLogFile, L"Dropped %d blocked process notifications at the stop",
                       static_cast<int>(vetoes));
            lock.lock();
            // This wakes waitUntilIdle callers, whose condition now holds because entries_ is
            // empty and busy_ is false.
            changed_.notify_all();
            return;
        }
        // Closed windows are logged before the next entry is handled; after continue, the wait
        // passes at once while entries remain.
        if (!closed.empty()) {
            lock.unlock();
            logCoalesced(closed, options_.coalescing.window);
            lock.lock();
            continue;
        }
        // Reached after a timeout with no repeats to log, or a spurious wake-up: there is nothing
        // to handle.
        if (entries_.empty()) continue;
        Entry entry = entries_.front();
        entries_.pop_front();
        // The counters drop before the handler runs, so while this blocked process is handled,
        // another of its digest no longer counts as waiting and is queued even past the bound.
        if (entry.veto) {
            --vetoes_;
            Sha1Digest digest;
            std::memcpy(digest.data(), entry.notification.imageDigest, digest.size());
            const auto waitingOfDigest = vetoesWaiting_.find(digest);
            if (waitingOfDigest != vetoesWaiting_.end() && --waitingOfDigest->second == 0)
                vetoesWaiting_.erase(waitingOfDigest);
        } else {
            --creations_;
        }
        // Marks an entry in flight: it has left entries_ but is handled outside the lock.
        busy_ = true;
        lock.unlock();
        if (entry.veto)
            handleLogged(true, [&] { handler_.handleProcessVeto(entry.notification); });
        else
            handleLogged(false, [&] { handler_.handleProcessCreation(entry.notification); });
        lock.lock();
        // The count is only reset once the queue drains, so after 64 handled notifications (the
        // default) memory is looked at on the first drain, never during a burst.
        if (++handledSinceMemoryCheck_ >= options_.compactionCheckAfter && entries_.empty()) {
            handledSinceMemoryCheck_ = 0;
            lock.unlock();
            compactIfGrown();
            lock.lock();
        }
        // Drop counts are reported once per drain and zeroed under the lock, so drops that happen
        // during the logging wait for the next report.
        if (entries_.empty() && (dropped_ != 0 || vetoesDropped_ != 0)) {
            const uint64_t dropped = dropped_;
            const uint64_t vetoesDropped = vetoesDropped_;
            dropped_ = 0;
            vetoesDropped_ = 0;
            lock.unlock();
            if (dropped != 0)
                LOG_AT(LogLevel::Warn, kLogFile, L"Dropped %d process creation notifications: the queue was full",
                       static_cast<int>(std::min<uint64_t>(dropped, 0x7FFFFFFF)));
            if (vetoesDropped != 0)
                LOG_AT(LogLevel::Warn, kLogFile,
                       L"Dropped %d blocked process notifications of programs already waiting: the queue was full",
                       static_cast<int>(std::min<uint64_t>(vetoesDropped, 0x7FFFFFFF)));
            lock.lock();
        }
        busy_ = false;
        changed_.notify_all();
    }
}

// With compactionGrowth of 4 MiB and 100 MiB after the last compaction, 105 MiB compacts and takes
// the new reading as the baseline, and 103 MiB does nothing. A reading of 90 MiB lowers the
// baseline to 90 MiB, so later growth is measured from there.
void ProcessNotificationQueue::compactIfGrown() {
    const size_t now = options_.memoryInUse();
    // Memory that cannot be measured (0) is compacted at every look, as if it had grown.
    if (now == 0 || now >= memoryAfterCompaction_ + options_.compactionGrowth) {
        // A burst is over and left memory behind: what its graphs took goes back to the system.
        options_.compact();
        memoryAfterCompaction_ = options_.memoryInUse();
    } else if (now < memoryAfterCompaction_) {
        memoryAfterCompaction_ = now;
    }
}

size_t ProcessNotificationQueue::waiting() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size();
}

uint64_t ProcessNotificationQueue::dropped() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return dropped_ + vetoesDropped_;
}

uint64_t ProcessNotificationQueue::coalesced() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return coalesced_;
}

bool ProcessNotificationQueue::waitUntilIdle(uint32_t milliseconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [this] { return entries_.empty() && !busy_; });
}

} // namespace tavrin
