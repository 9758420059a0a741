/*
 * Tests runRetryLoop, runPeriodically, sleepCancellable and NewThreadScheduler using pplx
 * cancellation tokens, mostly through the log lines LogCapture records. intervalLines extracts the
 * Trace lines that report each new wait interval, so a case can compare the whole sequence.
 * Cancellation comes from inside the step, from another thread, or before the call, and each test
 * waits for the loop to return before checking. runOnDisposableStack runs a loop on a thread whose
 * stack is unmapped afterwards, so a cancel callback still registered into it would fault.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <pplx/pplxtasks.h>

#include "port/sync/TaskUtilities.h"
#include "port/sync/ThreadpoolSchedulers.h"
#include "port/testsupport/LogCapture.h"

using namespace std::chrono_literals;
using tavrin::LogLevel;
using testsupport::LogCapture;

namespace {

// Collects, in log order, the text of each Trace line from TaskUtilities that reports a new
// interval.
std::vector<std::wstring> intervalLines(const LogCapture& log) {
    std::vector<std::wstring> out;
    for (auto& l : log.find(LogLevel::Trace, L"Updated the dynamic interval to", "TaskUtilities")) out.push_back(l.text);
    return out;
}

} // namespace

TEST(RetryLoop, IntervalsGrowSaturateAndReset) {
    struct Case {
        const char* what;
        DWORD initial, max, increment;
        std::vector<bool> outcomes; // the step's results; the token is cancelled during the last step
        std::vector<std::wstring> intervals;
    } cases[] = {
        {"doubling up to max", 1, 8, 0, {false, false, false, false, false}, {L"2", L"4", L"8", L"8", L"8"}},
        {"fixed increment up to max", 1, 6, 2, {false, false, false, false}, {L"3", L"5", L"6", L"6"}},
        {"max -1 keeps the initial interval", 3, 0xFFFFFFFFu, 0, {false, false, false}, {L"3", L"3", L"3"}},
        {"a success brings the interval back", 1, 100, 0, {false, false, true, false}, {L"2", L"4", L"2"}},
        // Without saturation these would wrap to 0 and to 16.
        {"doubling saturates instead of wrapping", 0x80000000u, 0xFFFFFFF0u, 0, {false},
         {std::to_wstring(static_cast<int>(0xFFFFFFF0u))}},
        {"an increment saturates instead of wrapping", 0xFFFFFFF0u, 0xFFFFFFFEu, 0x20, {false},
         {std::to_wstring(static_cast<int>(0xFFFFFFFEu))}},
    };
    // The step returns the outcomes in order and cancels on the last call, so exactly
    // outcomes.size() steps run. For example, initial 1 with increment 2 gives 3 and 5, then caps
    // at max 6. After a success nothing is logged, and the next failure starts again from the
    // initial 1, giving 2.
    for (auto& c : cases) {
        LogCapture log;
        pplx::cancellation_token_source source;
        size_t calls = 0;
        auto step = [&] {
            bool ok = c.outcomes[calls++];
            if (calls == c.outcomes.size()) source.cancel();
            return ok;
        };
        runRetryLoop(step, L"case", RetryLoopSettings{source.get_token(), c.initial, c.max, c.increment, false});
        EXPECT_EQ(calls, c.outcomes.size()) << c.what;
        std::vector<std::wstring> want;
        for (auto& i : c.intervals) want.push_back(L"Updated the dynamic interval to " + i + L" for case");
        // The saturated values are built with a cast to int because the log prints the interval as
        // a signed number.
        EXPECT_EQ(intervalLines(log), want) << c.what << "\n" << log.dump();
        // Every case ends by cancellation, which logs the canceled line and the exit line once
        // each.
        EXPECT_EQ(log.count(LogLevel::Info, L"case loop was canceled"), 1u) << c.what;
        EXPECT_EQ(log.count(LogLevel::Info, L"Exit loop case"), 1u) << c.what;
    }
}

TEST(RetryLoop, EndsOnSuccessOrBeforeStartingWhenCancelled) {
    {
        LogCapture log;
        pplx::cancellation_token_source source;
        int calls = 0;
        // With the last setting true, the first success ends the loop. With false, as in the cases
        // above, the loop keeps going after a success.
        runRetryLoop([&] { return ++calls > 0; }, L"once", RetryLoopSettings{source.get_token(), 1000, 1000, 0, true});
        EXPECT_EQ(calls, 1);
        std::vector<std::wstring> texts;
        for (auto& l : log.find(LogLevel::Info, L"", "TaskUtilities")) texts.push_back(l.text);
        EXPECT_EQ(texts, (std::vector<std::wstring>{L"Starting loop once", L"once loop was ended due to success",
                                                   L"Exit loop once"}));
    }
    {
        pplx::cancellation_token_source source;
        source.cancel();
        int calls = 0;
        // A token cancelled before the call stops the loop before its first step.
        runRetryLoop([&] { return ++calls > 0; }, L"never", RetryLoopSettings{source.get_token(), 1000, 1000, 0, false});
        EXPECT_EQ(calls, 0);
    }
    // A token that cannot be cancelled is refused.
    EXPECT_THROW(runRetryLoop([] { return true; }, L"bad", RetryLoopSettings{pplx::cancellation_token::none(), 1, 1, 0, true}),
                 pplx::invalid_operation);
}

TEST(RetryLoop, CancelDuringALongWaitEndsTheLoopPromptly) {
    LogCapture log;
    pplx::cancellation_token_source source;
    std::atomic<int> calls{0};
    std::thread loop([&] {
        runRetryLoop([&] { return ++calls > 0; }, L"long", RetryLoopSettings{source.get_token(), 60000, 60000, 0, false});
    });
    while (calls.load() == 0) std::this_thread::sleep_for(1ms);
    auto start = std::chrono::steady_clock::now();
    source.cancel();
    loop.join();
    // The wait wakes on the cancel itself (no polling of the token): far below the 60 s interval.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(log.count(LogLevel::Info, L"long loop was canceled"), 1u);
}

TEST(RetryLoop, AFailingStepWithAZeroIntervalDoesNotSpin) {
    pplx::cancellation_token_source source;
    std::atomic<int> calls{0};
    std::thread loop([&] {
        // Initial 0 with max 0xFFFFFFFF keeps the interval at 0, as the earlier case showed for
        // max -1.
        runRetryLoop([&] { ++calls; return false; }, L"zero", RetryLoopSettings{source.get_token(), 0, 0xFFFFFFFFu, 0, false});
    });
    // 200 ms is ample time for a loop that did not wait to call the step many times.
    std::this_thread::sleep_for(200ms);
    source.cancel();
    loop.join();
    EXPECT_EQ(calls.load(), 1); // it waits after the failure instead of calling again at once
    // Successful passes with interval 0 repeat without waiting.
    pplx::cancellation_token_source source2;
    int successes = 0;
    // The step cancels from inside the 50th call, and the loop must stop there without running a
    // 51st.
    runRetryLoop([&] { if (++successes == 50) source2.cancel(); return true; }, L"busy",
                 RetryLoopSettings{source2.get_token(), 0, 0xFFFFFFFFu, 0, false});
    EXPECT_EQ(successes, 50);
}

namespace {
// Runs body on a thread whose stack is a mapping of its own, unmapped once the thread has ended:
// whatever still points into that stack afterwards faults at once, in every build.
void runOnDisposableStack(const std::function<void()>& body) {
    // Reserves a 16 MiB mapping to serve as the thread's whole stack.
    constexpr size_t kStackBytes = 16u << 20;
    void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    ASSERT_NE(stack, MAP_FAILED);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The thread runs on this mapping, so every local of runRetryLoop, including its event, lives
    // inside it.
    pthread_attr_setstack(&attr, stack, kStackBytes);
    pthread_t thread;
    auto entry = [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    // body is passed by address. That address stays valid because pthread_join waits for the
    // thread before body goes out of scope.
    ASSERT_EQ(pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ::munmap(stack, kStackBytes);
}
} // namespace

// The step throws task_canceled, which runRetryLoop must pass through. A cancel afterwards must
// not touch the now-unmapped stack.
TEST(RetryLoop, ATaskCancellationFromTheStepLeavesNoRegistrationBehind) {
    pplx::cancellation_token_source source;
    bool thrown = false;
    runOnDisposableStack([&] {
        try {
            runRetryLoop([]() -> bool { throw pplx::task_canceled(); }, L"thrown",
                         RetryLoopSettings{source.get_token(), 10, 10, 0, false});
        } catch (const pplx::task_canceled&) {
            thrown = true;
        }
    });
    EXPECT_TRUE(thrown);
    // The loop's event lived on that stack, which is gone: a registration left behind would
    // make this cancel write into unmapped memory.
    source.cancel();
}

// With period 2, call 1 throws (logged once as an Error), call 2 returns, and call 3 cancels. Only
// one interval line appears, showing the failure did not lengthen the period.
TEST(RetryLoop, RunPeriodicallyKeepsThePeriodAfterFailures) {
    LogCapture log;
    pplx::cancellation_token_source source;
    int calls = 0;
    runPeriodically(source.get_token(), 2, [&] {
        if (++calls == 3) source.cancel();
        if (calls == 1) throw std::runtime_error("boom");
    }, L"periodic");
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(intervalLines(log), std::vector<std::wstring>{L"Updated the dynamic interval to 2 for periodic"});
    EXPECT_EQ(log.count(LogLevel::Error, L"boom"), 1u) << log.dump();
}

TEST(SleepCancellable, ReturnsZeroOnCancelAndTheTimeoutValueOtherwise) {
    pplx::cancellation_token_source cancelled;
    cancelled.cancel();
    // An already-cancelled token returns 0 at once instead of sleeping 60 seconds.
    EXPECT_EQ(sleepCancellable(cancelled.get_token(), 60000), 0u);
    pplx::cancellation_token_source source;
    EXPECT_EQ(sleepCancellable(source.get_token(), 5), COOPERATIVE_WAIT_TIMEOUT);
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        source.cancel();
    });
    // A cancel from another thread after 20 ms ends the 60-second sleep with 0.
    EXPECT_EQ(sleepCancellable(source.get_token(), 60000), 0u);
    canceller.join();
    // A token that cannot be cancelled can only time out.
    EXPECT_EQ(sleepCancellable(pplx::cancellation_token::none(), 5), COOPERATIVE_WAIT_TIMEOUT);
}

// Once installNewThreadScheduler is in place, a pplx task runs on a thread other than the
// caller's.
TEST(NewThreadScheduler, RunsEachTaskOnANewThreadAndRetriesThreadCreation) {
    tavrin::installNewThreadScheduler();
    auto caller = std::this_thread::get_id();
    auto id = pplx::create_task([] { return std::this_thread::get_id(); }).get();
    EXPECT_NE(id, caller);

    // Two refused creations are retried.
    tavrin::NewThreadScheduler::failThreadCreationForTests(2);
    EXPECT_EQ(pplx::create_task([] { return 7; }).get(), 7);

    // A task that never gets a thread is dropped with the WARN line.
    LogCapture log;
    // 1000 failures use up every retry. schedule has already given up when it returns, so ran
    // stays false even after the failures are reset to 0.
    tavrin::NewThreadScheduler::failThreadCreationForTests(1000);
    std::atomic<bool> ran{false};
    tavrin::NewThreadScheduler scheduler;
    scheduler.schedule([](void* p) { static_cast<std::atomic<bool>*>(p)->store(true); }, &ran);
    tavrin::NewThreadScheduler::failThreadCreationForTests(0);
    EXPECT_FALSE(ran.load());
    // errno 11 is EAGAIN. Exactly one Warn line is expected for the dropped task.
    auto warns = log.find(LogLevel::Warn, L"Failed to schedule new task via _beginthreadex! errno: 11", "ThreadpoolSchedulers");
    EXPECT_EQ(warns.size(), 1u) << log.dump();
}
