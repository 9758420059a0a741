// What a queued notification is to the communicator's bounded queue: what goes first when the
// queue is beyond its bound in bytes.
#pragma once

namespace tavrin {

enum class NotificationKind {
    // A batch of OS events: the first to go, the oldest first.
    SystemTrace,
    // A threat of a program already reported in this run: goes after the system traces.
    RepeatedThreat,
    // Never dropped by the bound (a first threat, a mitigation report, an inventory).
    Kept,
};

} // namespace tavrin
