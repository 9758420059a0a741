/*
 * Tests tavrin::RepeatingTimer, which calls an action once per period, concurrently with the
 * caller, until it is stopped. The checks are that runs repeat and cease after stop, that restart
 * pushes the next run back by a full period, that restart and stop may be called from inside the
 * action without blocking, and that stop waits for an action already running. Runs counts calls
 * under a mutex and wakes waiters on each one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "port/sync/RepeatingTimer.h"

using namespace std::chrono_literals;

namespace {

// Counts runs and lets a test wait for a number of them.
struct Runs {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    // Each call notifies every waiter after incrementing under the lock, so waitFor cannot miss an
    // increment.
    void hit() {
        std::lock_guard<std::mutex> g(m);
        ++count;
        cv.notify_all();
    }
    bool waitFor(int n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(m);
        // Returns false if the limit passes before n runs have been counted.
        return cv.wait_for(g, limit, [&] { return count >= n; });
    }
    int get() {
        std::lock_guard<std::mutex> g(m);
        return count;
    }
};

TEST(RepeatingTimer, RunsRepeatedlyUntilStopped) {
    Runs runs;
    tavrin::RepeatingTimer timer(10ms, [&] { runs.hit(); });
    ASSERT_TRUE(runs.waitFor(3, 5s));
    timer.stop();
    int after = runs.get();
    // No run may occur within 50 ms after stop returns.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.get(), after);
}

TEST(RepeatingTimer, RestartPostponesTheNextRun) {
    Runs runs;
    tavrin::RepeatingTimer timer(300ms, [&] { runs.hit(); });
    // Restarting more often than the period keeps the timer from ever firing.
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(50ms);
        // The restarts span about 500 ms, longer than the 300 ms period, yet nothing runs, so each
        // restart counts the period again from zero.
        timer.restart();
    }
    EXPECT_EQ(runs.get(), 0);
    // After the last restart the timer still fires.
    EXPECT_TRUE(runs.waitFor(1, 5s));
}

TEST(RepeatingTimer, RestartAndStopFromInsideTheAction) {
    Runs runs;
    std::unique_ptr<tavrin::RepeatingTimer> timer;
    // The first run can begin before make_unique's result is stored in timer, so the action spins
    // on ready until timer has been assigned.
    std::atomic<bool> ready{false};
    timer = std::make_unique<tavrin::RepeatingTimer>(10ms, [&] {
        while (!ready) std::this_thread::yield();
        timer->restart(); // must not wait for this very run
        // On the third run the count is still 2 before hit, so stop happens there and the count
        // ends at exactly 3.
        if (runs.get() == 2) timer->stop();
        runs.hit();
    });
    ready = true;
    ASSERT_TRUE(runs.waitFor(3, 5s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.get(), 3);
    // Destroys the timer explicitly: ready is declared after timer and would otherwise be
    // destroyed first while the action still refers to it.
    timer.reset();
}

TEST(RepeatingTimer, StopWaitsForARunningAction) {
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    tavrin::RepeatingTimer timer(1ms, [&] {
        // With a 1 ms period, later runs return at once, so only the first run sleeps.
        if (finished) return;
        inside = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    while (!inside) std::this_thread::yield();
    timer.stop();
    // stop was called during the 100 ms sleep, so finished can be true only if stop waited for
    // that run to end.
    EXPECT_TRUE(finished);
}

} // namespace
