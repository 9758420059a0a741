#include "Notifiable.h"

#include <stdexcept>
#include <vector>

#include "Log.h"
#include "Strings.h"

namespace tavrin {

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
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if ((*it)->id != subscription) continue;
        (*it)->active = false;
        entries_.erase(it);
        return true;
    }
    return false;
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
        if (!entry->active) continue;
        try {
            entry->callback(entry->context, nullptr);
        } catch (const std::exception& e) {
            LOG_ERROR(L"Exception thrown from callback! Msg: %s", utf8ToUtf16(e.what()));
        }
    }
}

} // namespace tavrin
