/*
 * Keeps callbacks as shared entries so that notify can walk a snapshot without holding the lock.
 * Each entry's active flag and running count, both guarded by mutex_, let unsubscribe wait for
 * calls on other threads. The thread-local t_running stack lets unsubscribe leave out the calls
 * the current thread is inside.
 */
#include "port/sync/Notifiable.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "port/logging/Log.h"
#include "port/strings/Strings.h"

namespace tavrin {

namespace {
// The entries whose callbacks this thread is running (innermost last).
thread_local std::vector<const void*> t_running;
} // namespace

Notifiable::Subscription Notifiable::subscribe(Callback callback, void* context) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kMaxEntries) throw std::length_error("list<T> too long");
    auto entry = std::make_shared<Entry>();
    entry->id = nextId_++;
    entry->callback = callback;
    entry->context = context;
    entries_.push_back(std::move(entry));
    return entries_.back()->id;
}

bool Notifiable::unsubscribe(Subscription subscription) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const std::shared_ptr<Entry>& e) { return e->id == subscription; });
    if (it == entries_.end()) return false;
    std::shared_ptr<Entry> entry = *it;
    entry->active = false;
    entries_.erase(it);
    // Calls on other threads finish first; this thread's own calls of it (a callback removing
    // itself) go on after we return.
    const auto own = static_cast<unsigned>(std::count(t_running.begin(), t_running.end(), entry.get()));
    // Example: a callback that unsubscribes itself inside a nested notify on the same thread has
    // running 2 and own 2, so the wait ends at once. A call on another thread keeps running above
    // own until its Running destructor decrements the count and signals.
    callReturned_.wait(lock, [&] { return entry->running == own; });
    return true;
}

size_t Notifiable::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void Notifiable::notify() {
    std::vector<std::shared_ptr<Entry>> snapshot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshot.assign(entries_.begin(), entries_.end());
    }
    for (const auto& entry : snapshot) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Checking the flag and raising the count under one lock means an entry unsubscribed
            // after the snapshot never starts, and unsubscribe cannot miss a call that has begun.
            if (!entry->active) continue;
            ++entry->running;
        }
        // The destructor runs on every way out, including an exception that is not a
        // std::exception, so running and t_running are always restored.
        struct Running {
            Notifiable& list;
            Entry& entry;
            explicit Running(Notifiable& l, Entry& e) : list(l), entry(e) { t_running.push_back(&e); }
            ~Running() {
                t_running.pop_back();
                std::lock_guard<std::mutex> lock(list.mutex_);
                --entry.running;
                list.callReturned_.notify_all();
            }
        } running(*this, *entry);
        try {
            entry->callback(entry->context, nullptr);
        } catch (const std::exception& e) {
            LOG_ERROR(L"Exception thrown from callback! Msg: %s", utf8ToUtf16(e.what()));
        }
    }
}

} // namespace tavrin
