#include "agent/ProcessNotificationQueue.h"

#include <chrono>
#include <cstring>
#include <exception>

#include "port/logging/Log.h"

namespace tavrin {

namespace {

constexpr const char* kLogFile = "Agent";
// Notifications handled before the heap is compacted once the queue is empty again.
constexpr uint32_t kCompactAfter = 256;

// Calls the handler the way the main loop would: what it throws is logged and the notification
// dropped.
template <typename Handle>
void handleLogged(bool veto, Handle handle) {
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
    : handler_(handler), channel_(channel), options_(options) {}

ProcessNotificationQueue::~ProcessNotificationQueue() { stop(); }

void ProcessNotificationQueue::start() {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = false;
    worker_ = std::thread([this] { work(); });
}

void ProcessNotificationQueue::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.clear();
    creations_ = 0;
}

void ProcessNotificationQueue::handleProcessCreation(const ProcessNotification& notification) {
    Sha1Digest digest;
    std::memcpy(digest.data(), notification.imageDigest, digest.size());
    if (channel_.isImageReported(digest)) return;
    push(false, notification);
}

void ProcessNotificationQueue::handleProcessVeto(const ProcessNotification& notification) {
    push(true, notification);
}

void ProcessNotificationQueue::push(bool veto, const ProcessNotification& notification) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!veto) {
            if ((creations_ + 1) * sizeof(Entry) > options_.maxQueuedBytes) {
                ++dropped_;
                return;
            }
            ++creations_;
        }
        entries_.push_back(Entry{notification, veto});
    }
    changed_.notify_all();
}

void ProcessNotificationQueue::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !entries_.empty(); });
        if (entries_.empty()) return; // stopping, nothing left
        Entry entry = entries_.front();
        entries_.pop_front();
        if (!entry.veto) --creations_;
        if (stopping_ && !entry.veto) continue; // what remains at a stop: only threats are handled
        busy_ = true;
        lock.unlock();
        if (entry.veto)
            handleLogged(true, [&] { handler_.handleProcessVeto(entry.notification); });
        else
            handleLogged(false, [&] { handler_.handleProcessCreation(entry.notification); });
        lock.lock();
        if (++handledSinceCompaction_ >= kCompactAfter && entries_.empty()) {
            // A burst is over: what its graphs took goes back to the system.
            handledSinceCompaction_ = 0;
            lock.unlock();
            HeapCompact(GetProcessHeap(), 0);
            lock.lock();
        }
        if (entries_.empty() && dropped_ != 0) {
            const uint64_t dropped = dropped_;
            dropped_ = 0;
            lock.unlock();
            LOG_AT(LogLevel::Warn, kLogFile, L"Dropped %d process creation notifications: the queue was full",
                   static_cast<int>(dropped));
            lock.lock();
        }
        busy_ = false;
        changed_.notify_all();
    }
}

size_t ProcessNotificationQueue::waiting() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size();
}

uint64_t ProcessNotificationQueue::dropped() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return dropped_;
}

bool ProcessNotificationQueue::waitUntilIdle(uint32_t milliseconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [this] { return entries_.empty() && !busy_; });
}

} // namespace tavrin
