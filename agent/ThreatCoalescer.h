// Refused execs that repeat one another become one threat: the first exec of an image digest from
// one parent process opens a window of `window`; the same digest from the same parent within that
// window is a repeat, only counted. When the window closes, its count is handed back to be logged
// (one line per window, not one per repeat), and the next exec of that pair opens a new window.
//
// The parent is keyed by its process id, which the driver's notification carries: nothing is read to
// decide, so the main loop can decide before it queues. At most `maxWindows` windows are open; a new
// pair beyond that closes the oldest window early. Not thread-safe: the caller holds its own lock.
//
//   ThreatCoalescer coalescer;
//   if (coalescer.admit(digest, parentPid, imagePath, ThreatCoalescer::Clock::now())) queueIt();
//   for (const auto& closed : coalescer.closeEnded(ThreatCoalescer::Clock::now())) logIt(closed);
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/Asset.h"

namespace tavrin {

class ThreatCoalescer {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        // How long the repeats of a first refused exec are counted into it.
        std::chrono::milliseconds window{5000};
        // Windows open at most.
        size_t maxWindows = 4096;
    };

    // A window that closed after counting repeats.
    struct Closed {
        Sha1Digest digest{};
        uint32_t parentPid = 0;
        std::wstring imagePath; // of the first exec
        uint64_t repeats = 0;
    };

    ThreatCoalescer() : ThreatCoalescer(Options{}) {}
    explicit ThreatCoalescer(Options options) : options_(options) {}

    const Options& options() const { return options_; }

    // True when the exec is the first of its digest and parent within an open window (it becomes a
    // threat); false when it repeats one (counted). A window that has ended by `now` is closed first;
    // what it counted goes to `closed`.
    bool admit(const Sha1Digest& digest, uint32_t parentPid, const std::wstring& imagePath, Clock::time_point now,
               std::vector<Closed>& closed);
    // Closes the windows that ended by `now`; those that counted repeats are returned.
    std::vector<Closed> closeEnded(Clock::time_point now);
    // Closes every window (at a stop); those that counted repeats are returned.
    std::vector<Closed> closeAll();
    // When the oldest open window ends; nothing when none is open.
    std::optional<Clock::time_point> nextEnd() const;
    size_t openWindows() const { return windows_.size(); }

private:
    using Key = std::pair<Sha1Digest, uint32_t>;
    struct Window {
        Clock::time_point opened;
        std::wstring imagePath;
        uint64_t repeats = 0;
        std::list<Key>::iterator order;
    };

    // Closes one window; its record goes to `closed` when it counted repeats.
    void close(std::map<Key, Window>::iterator window, std::vector<Closed>& closed);

    Options options_;
    std::map<Key, Window> windows_;
    std::list<Key> order_; // oldest window first: windows all last as long, so they end in this order
};

} // namespace tavrin
