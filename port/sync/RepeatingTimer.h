// A repeating timer: one thread waits on a condition variable until the deadline, runs the action,
// and sets the next deadline one period later. restart() only moves the deadline, so it may be
// called from inside the action without waiting for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace tavrin {

class RepeatingTimer {
public:
    RepeatingTimer(std::chrono::milliseconds period, std::function<void()> action);
    // Stops the timer (see stop).
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    // The next run comes one period from now. Never waits for a running action.
    void restart();
    // No further runs. Waits for a running action to end, unless called from inside it.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace tavrin
