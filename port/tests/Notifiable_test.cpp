/*
 * Exercises a callback list in which subscribe returns a handle for unsubscribe and notify calls
 * the subscribers in subscription order. A std::exception from a callback is logged and the next
 * callback still runs. Any other exception leaves notify and skips the callbacks after it.
 * Callbacks may subscribe and unsubscribe during a notify, and anything removed in a pass does not
 * run in that pass. Subscribe, unsubscribe and notify may run on different threads, and
 * unsubscribe does not return while that subscriber's callback is running elsewhere.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "port/sync/Notifiable.h"
#include "port/testsupport/LogCapture.h"

using tavrin::Notifiable;

namespace {
struct Recorder {
    std::vector<int>* calls;
    int id;
    // Records its id in the shared vector and checks that notify passes a null argument.
    static void callback(void* context, void* argument) {
        auto* self = static_cast<Recorder*>(context);
        EXPECT_EQ(argument, nullptr);
        self->calls->push_back(self->id);
    }
};

void throwsStd(void*, void*) { throw std::runtime_error("callback failed"); }
void throwsInt(void*, void*) { throw 7; }
} // namespace

TEST(Notifiable, CallsInOrderAndSurvivesStdExceptions) {
    std::vector<int> calls;
    Recorder a{&calls, 1}, b{&calls, 2}, c{&calls, 3};
    Notifiable n;
    n.subscribe(&Recorder::callback, &a);
    n.subscribe(&throwsStd, nullptr);
    n.subscribe(&Recorder::callback, &b);
    auto third = n.subscribe(&Recorder::callback, &c);
    testsupport::LogCapture capture;
    n.notify();
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
    // Exactly one error is logged for throwsStd, and b still ran after it.
    EXPECT_EQ(capture.count(tavrin::LogLevel::Error, L"Exception thrown from callback! Msg: callback failed",
                            "Notifiable"),
              1u);

    EXPECT_TRUE(n.unsubscribe(third));
    // A handle that was already removed gives false rather than removing anything.
    EXPECT_FALSE(n.unsubscribe(third));
    calls.clear();
    n.subscribe(&throwsInt, nullptr);
    n.subscribe(&Recorder::callback, &c);
    // The list is now a, throwsStd, b, throwsInt, c. The calls go 1, the logged std error, 2, then
    // the int escapes, so c never runs.
    EXPECT_THROW(n.notify(), int);
    EXPECT_EQ(calls, (std::vector<int>{1, 2})) << "callbacks after a non-std exception do not run";
}

namespace {
struct SelfRemover {
    Notifiable* list;
    Notifiable::Subscription self = 0;
    Notifiable::Subscription other = 0;
    int runs = 0;
    // It removes itself and the entry after it, then adds noop, all while the list is being
    // notified.
    static void callback(void* context, void*) {
        auto* s = static_cast<SelfRemover*>(context);
        ++s->runs;
        s->list->unsubscribe(s->self);
        s->list->unsubscribe(s->other);
        s->list->subscribe(&SelfRemover::noop, nullptr);
    }
    static void noop(void*, void*) {}
};
void mustNotRun(void*, void*) { ADD_FAILURE() << "removed during this notify"; }
} // namespace

TEST(Notifiable, CallbacksMayChangeTheListWhileItIsNotified) {
    Notifiable n;
    SelfRemover remover{&n};
    remover.self = n.subscribe(&SelfRemover::callback, &remover);
    remover.other = n.subscribe(&mustNotRun, nullptr);
    n.notify();
    EXPECT_EQ(remover.runs, 1);
    // The one entry left is noop, and mustNotRun never ran even though it was queued behind the
    // callback.
    EXPECT_EQ(n.size(), 1u);
    n.notify();
    EXPECT_EQ(remover.runs, 1);
}

TEST(Notifiable, ConcurrentSubscribeUnsubscribeAndNotify) {
    Notifiable n;
    std::atomic<int> calls{0};
    auto count = [](void* context, void*) { ++*static_cast<std::atomic<int>*>(context); };
    std::atomic<bool> stop{false};
    std::thread notifier([&] {
        while (!stop) n.notify();
    });
    // 2000 subscriptions are added and every even-numbered one is removed, which leaves 1000 while
    // the other thread keeps notifying.
    for (int i = 0; i < 2000; ++i) {
        auto s = n.subscribe(count, &calls);
        if (i % 2 == 0) n.unsubscribe(s);
    }
    stop = true;
    notifier.join();
    EXPECT_EQ(n.size(), 1000u);
    // The counter is reset so that the single notify below must call each of the 1000 remaining
    // subscribers exactly once.
    calls = 0;
    n.notify();
    EXPECT_EQ(calls.load(), 1000);
}

namespace {
// A callback that stays inside until released, recording whether it returned.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, release = false, returned = false;
    // The callback sets entered, then blocks until release is set. The returned flag shows that it
    // came back.
    static void callback(void* context, void*) {
        auto* g = static_cast<Gate*>(context);
        std::unique_lock<std::mutex> lock(g->mutex);
        g->entered = true;
        g->changed.notify_all();
        g->changed.wait(lock, [&] { return g->release; });
        g->returned = true;
    }
};
} // namespace

TEST(Notifiable, ConcurrentUnsubscribeWaitsForTheCallRunningOnAnotherThread) {
    using namespace std::chrono_literals;
    Notifiable n;
    Gate gate;
    auto subscription = n.subscribe(&Gate::callback, &gate);
    std::thread notifier([&] { n.notify(); });
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        // This waits until the callback is running, so that unsubscribe starts while the call is
        // still inside.
        ASSERT_TRUE(gate.changed.wait_for(lock, 10s, [&] { return gate.entered; }));
    }
    // The subscriber leaves; once unsubscribe returns it may destroy the context.
    auto leaving = std::async(std::launch::async, [&] {
        bool removed = n.unsubscribe(subscription);
        std::lock_guard<std::mutex> lock(gate.mutex);
        return std::make_pair(removed, gate.returned);
    });
    // Still blocked after 100 ms, unsubscribe is waiting for the running callback.
    EXPECT_EQ(leaving.wait_for(100ms), std::future_status::timeout) << "returned while the callback runs";
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.release = true;
        gate.changed.notify_all();
    }
    auto [removed, callbackHadReturned] = leaving.get();
    EXPECT_TRUE(removed);
    // returned was already true when unsubscribe came back, so the context could be destroyed
    // afterwards.
    EXPECT_TRUE(callbackHadReturned);
    notifier.join();
    EXPECT_EQ(n.size(), 0u);
}
