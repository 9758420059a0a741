/*
 * Keeps each open window in windows_ under its (digest, parent pid) key, and its key in order_ by
 * opening. Each window holds its iterator into order_, so close removes it from both at once,
 * while closeEnded and nextEnd look only at the front of order_.
 */
#include "agent/ThreatCoalescer.h"

namespace tavrin {

bool ThreatCoalescer::admit(const Sha1Digest& digest, uint32_t parentPid, const std::wstring& imagePath,
                            Clock::time_point now, std::vector<Closed>& closed) {
    const Key key{digest, parentPid};
    auto found = windows_.find(key);
    if (found != windows_.end()) {
        // With a 5000 ms window opened at t=0, an exec at 4999 ms is a repeat; one at 5000 ms
        // closes the window and opens a new one.
        if (now < found->second.opened + options_.window) {
            ++found->second.repeats;
            return false;
        }
        close(found, closed);
    }
    // When no windows are allowed, every exec becomes a threat and nothing is tracked.
    if (options_.maxWindows == 0) return true;
    while (windows_.size() >= options_.maxWindows) close(windows_.find(order_.front()), closed);
    order_.push_back(key);
    windows_.emplace(key, Window{now, imagePath, 0, std::prev(order_.end())});
    return true;
}

std::vector<ThreatCoalescer::Closed> ThreatCoalescer::closeEnded(Clock::time_point now) {
    std::vector<Closed> closed;
    while (!order_.empty()) {
        const auto oldest = windows_.find(order_.front());
        if (now < oldest->second.opened + options_.window) break;
        close(oldest, closed);
    }
    return closed;
}

std::vector<ThreatCoalescer::Closed> ThreatCoalescer::closeAll() {
    std::vector<Closed> closed;
    while (!order_.empty()) close(windows_.find(order_.front()), closed);
    return closed;
}

std::optional<ThreatCoalescer::Clock::time_point> ThreatCoalescer::nextEnd() const {
    if (order_.empty()) return std::nullopt;
    return windows_.at(order_.front()).opened + options_.window;
}

void ThreatCoalescer::close(std::map<Key, Window>::iterator window, std::vector<Closed>& closed) {
    if (window->second.repeats != 0)
        closed.push_back(Closed{window->first.first, window->first.second, std::move(window->second.imagePath),
                                window->second.repeats});
    order_.erase(window->second.order);
    windows_.erase(window);
}

} // namespace tavrin
