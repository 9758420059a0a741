/*
 * Polls the condition every 2 ms until a steady-clock deadline, then tries once more, so a
 * condition that turns true at the limit still counts.
 */
#include "platform/testsupport/Eventually.h"

#include <thread>

namespace testsupport {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

} // namespace testsupport
