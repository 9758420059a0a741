// The mechanism of a handle table: handle values that name shared objects, each with the access
// its handle grants. The process's table (objects/, which also holds registry keys) and the
// kernel's own table (ntkernel/, handles with the high bits set as in the system process) are two
// instances; each wraps it with its own error codes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace platform {

template <typename Object>
class HandleTable {
public:
    struct Entry {
        std::shared_ptr<Object> object;
        uint32_t access = 0;
        bool inheritable = false;
    };
    // What closing a handle took out: the object, and whether it was the last handle to it.
    struct Closed {
        std::shared_ptr<Object> object;
        bool lastHandle = false;
    };

    // Values are highBits | (first + n * step) for n = 0, 1, ... below `count`, then again from
    // the start, passing over values still in use. Never null and never -1.
    HandleTable(uintptr_t first, uintptr_t step, uintptr_t count, uintptr_t highBits = 0)
        : first_(first), step_(step), count_(count), highBits_(highBits) {}

    uintptr_t insert(std::shared_ptr<Object> object, uint32_t access, bool inheritable = false) {
        std::lock_guard<std::mutex> lock(mutex_);
        uintptr_t value;
        do {
            value = highBits_ | (first_ + (next_++ % count_) * step_);
        } while (value == 0 || value == ~uintptr_t(0) || entries_.count(value));
        ++handlesOf_[object.get()];
        entries_.emplace(value, Entry{std::move(object), access, inheritable});
        return value;
    }

    // A copy of the entry (the object stays alive while the copy does); nullopt for an unknown value.
    std::optional<Entry> find(uintptr_t value) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(value);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }

    // Removes the handle when `accept` (called under the table's lock with the entry) agrees;
    // nullopt for an unknown value or a refused one. The object is released by the caller,
    // outside the lock: its clean-up may open or close handles.
    template <typename Accept>
    std::optional<Closed> remove(uintptr_t value, Accept accept) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(value);
        if (it == entries_.end() || !accept(it->second)) return std::nullopt;
        Closed closed{std::move(it->second.object), false};
        entries_.erase(it);
        auto count = handlesOf_.find(closed.object.get());
        if (count != handlesOf_.end() && --count->second == 0) {
            handlesOf_.erase(count);
            closed.lastHandle = true;
        }
        return closed;
    }
    std::optional<Closed> remove(uintptr_t value) {
        return remove(value, [](const Entry&) { return true; });
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

private:
    const uintptr_t first_, step_, count_, highBits_;
    mutable std::mutex mutex_;
    std::unordered_map<uintptr_t, Entry> entries_;
    std::unordered_map<const Object*, size_t> handlesOf_;
    uintptr_t next_ = 0;
};

} // namespace platform
