// Test equipment: waiting for a state that nobody signals (a process that has ended, a line in a
// log, a request the server recorded, a thread that waits on a lock).
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// How long eventually() waits by default. Generous: tests run on slow two-core machines and under
// the sanitizers, and a condition that holds ends the wait at once, so only a failing test pays it.
inline constexpr std::chrono::milliseconds kEventuallyLimit = std::chrono::seconds(60);

// Asks the condition every few milliseconds until it holds (true) or the limit has passed (false,
// after one last try). Give a shorter limit only where the wait is meant to be short: a test that
// must see something not happen, or one that waits on purpose for a given time.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kEventuallyLimit);

} // namespace testsupport
