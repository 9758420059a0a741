/*
 * Runs an action on its own thread from a State shared by the timer and that thread. restart and
 * stop change the deadline or the stopped flag under the lock and wake the thread, which rechecks
 * both before each run.
 */
#include "port/sync/RepeatingTimer.h"

#include <condition_variable>
#include <mutex>

namespace tavrin {

struct RepeatingTimer::State {
    std::mutex lock;
    std::condition_variable changed;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds period;
    std::function<void()> action;
    bool stopped = false;
};

RepeatingTimer::RepeatingTimer(std::chrono::milliseconds period, std::function<void()> action)
    : state_(std::make_shared<State>()) {
    // A zero or negative period becomes 1 ms, so the thread always waits between runs.
    if (period < std::chrono::milliseconds(1)) period = std::chrono::milliseconds(1);
    state_->period = period;
    state_->action = std::move(action);
    state_->deadline = std::chrono::steady_clock::now() + period;
    // The thread holds the state by itself, so a stop from inside the action may let it go.
    thread_ = std::thread([state = state_]() {
        std::unique_lock<std::mutex> lock(state->lock);
        while (!state->stopped) {
            // A wake-up before the deadline (a restart, a stop or a spurious wake) goes back to
            // the loop test. Only reaching the current deadline runs the action.
            if (state->changed.wait_until(lock, state->deadline) == std::cv_status::no_timeout ||
                std::chrono::steady_clock::now() < state->deadline)
                continue;
            // The next deadline is set before the action runs, so a restart from inside the action
            // overrides it and counts from the restart.
            state->deadline = std::chrono::steady_clock::now() + state->period;
            // The action runs without the lock, so restart and stop can take it meanwhile.
            lock.unlock();
            if (state->action) state->action();
            lock.lock();
        }
    });
}

RepeatingTimer::~RepeatingTimer() { stop(); }

void RepeatingTimer::restart() {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->deadline = std::chrono::steady_clock::now() + state_->period;
    state_->changed.notify_all();
}

void RepeatingTimer::stop() {
    {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->stopped = true;
        state_->changed.notify_all();
    }
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

} // namespace tavrin
