// An ordered list of callbacks, each with a context pointer, called in order by notify.
//
// Safe to use from several threads: notify calls the callbacks over a copy of the list taken
// under the lock, so a callback may subscribe or unsubscribe (itself or others). After
// unsubscribe returns, the entry is not called again by any notify, though a call already
// running on another thread may still be finishing.
#pragma once

#include <atomic>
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
    // Removes the subscription; false when it is not (or no longer) in the list.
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
        std::atomic<bool> active{true};
    };
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<Entry>> entries_;
    Subscription nextId_ = 1;
};

} // namespace tavrin
