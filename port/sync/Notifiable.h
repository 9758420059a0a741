// An ordered list of callbacks, each with a context pointer, called in order by notify.
//
// Safe to use from several threads: notify calls the callbacks over a copy of the list taken
// under the lock, so a callback may subscribe or unsubscribe (itself or others). When unsubscribe
// returns, no call of the entry is running on another thread and none starts any more, so the
// context may be destroyed; a callback that unsubscribes itself finishes its own call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace tavrin {

class Notifiable {
public:
    using Callback = void (*)(void* context, void* argument);
    // Names one subscription.
    using Subscription = uint64_t;

    static constexpr size_t kMaxEntries = 0x0FFFFFFE;

    Notifiable() = default;
    Notifiable(const Notifiable&) = delete;
    Notifiable& operator=(const Notifiable&) = delete;

    // Appends at the end. More than kMaxEntries: std::length_error "list<T> too long".
    Subscription subscribe(Callback callback, void* context);
    // Removes the subscription, then waits until calls of it on other threads have returned;
    // false when it is not (or no longer) in the list.
    bool unsubscribe(Subscription subscription);
    size_t size() const;

    // Calls every callback in list order with its context and a null argument. A callback that
    // throws a std::exception is logged at ERROR and the next one runs; any other exception
    // leaves notify and the remaining callbacks do not run.
    void notify();

private:
    struct Entry {
        Subscription id;
        Callback callback;
        void* context;
        bool active = true;   // in the list; guarded by mutex_
        unsigned running = 0; // calls in progress; guarded by mutex_
    };
    mutable std::mutex mutex_;
    std::condition_variable callReturned_;
    std::list<std::shared_ptr<Entry>> entries_;
    Subscription nextId_ = 1;
};

} // namespace tavrin
