// The queue between the main loop and the graph and threat handlers: the loop only hands over,
// the handlers run in order on the worker, creations are bounded, and refused execs are coalesced
// and bounded so that no program's first refused exec is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agent/ProcessNotificationQueue.h"
#include "port/testsupport/LogCapture.h"
#include "agent/testsupport/AgentTesting.h"
#include "platform/testsupport/Eventually.h"

namespace {

using tavrin::LogLevel;
using tavrin::ProcessNotificationQueue;
using tavrin::Sha1Digest;
using testsupport::LogCapture;
using testsupport::RecordingChannel;

ProcessNotification notification(uint32_t pid, uint8_t digestByte, uint32_t parentPid = 1) {
    ProcessNotification n{};
    n.processId = pid;
    n.parentProcessId = parentPid;
    std::memset(n.imageDigest, digestByte, sizeof n.imageDigest);
    const std::u16string path = u"\\Device\\HarddiskVolume1\\listed-" + std::u16string(1, u'a' + digestByte % 26) + u".exe";
    std::memcpy(n.imagePath, path.data(), path.size() * 2);
    n.imagePathLength = static_cast<uint32_t>(path.size() * 2);
    return n;
}

std::wstring pathOf(uint8_t digestByte) {
    return std::wstring(L"\\Device\\HarddiskVolume1\\listed-") + static_cast<wchar_t>(L'a' + digestByte % 26) + L".exe";
}

// Records what it handles; holds the worker while `held` is set; pid 13 throws.
class Handler : public tavrin::ProcessNotificationHandler {
public:
    void handleProcessCreation(const ProcessNotification& n) override { take("created", n); }
    void handleProcessVeto(const ProcessNotification& n) override { take("blocked", n); }

    void hold(bool on) {
        {
            std::lock_guard guard(mutex);
            held = on;
        }
        changed.notify_all();
    }
    // Waits until the worker sits in a handler.
    bool waitEntered(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered >= count; });
    }
    std::vector<std::string> handled() {
        std::lock_guard guard(mutex);
        return taken;
    }

private:
    void take(const char* what, const ProcessNotification& n) {
        std::unique_lock lock(mutex);
        ++entered;
        changed.notify_all();
        changed.wait(lock, [&] { return !held; });
        taken.push_back(std::string(what) + " " + std::to_string(n.processId));
        if (n.processId == 13) throw std::runtime_error("thirteen");
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    size_t entered = 0;
    std::vector<std::string> taken;
};

class ProcessNotificationQueueTest : public ::testing::Test {
protected:
    LogCapture log;
    RecordingChannel channel;
    Handler handler;
};

TEST_F(ProcessNotificationQueueTest, NotificationsReachTheHandlerInOrderAndFailuresAreLogged) {
    ProcessNotificationQueue queue(handler, channel);
    queue.start();
    queue.handleProcessCreation(notification(1, 1));
    queue.handleProcessVeto(notification(2, 2));
    queue.handleProcessCreation(notification(13, 3));
    queue.handleProcessVeto(notification(13, 4));
    queue.handleProcessCreation(notification(5, 5));
    ASSERT_TRUE(queue.waitUntilIdle(20000));
    EXPECT_EQ(handler.handled(),
              (std::vector<std::string>{"created 1", "blocked 2", "created 13", "blocked 13", "created 5"}));
    EXPECT_EQ(log.count(LogLevel::Error, L"Exception thrown while handling process creation: thirteen", "Agent"), 1u);
    EXPECT_EQ(log.count(LogLevel::Error, L"Exception thrown while handling process veto: thirteen", "Agent"), 1u);
}

TEST_F(ProcessNotificationQueueTest, ACreationOfAReportedImageIsDroppedAtOnce) {
    ProcessNotificationQueue queue(handler, channel);
    Sha1Digest reported;
    reported.fill(7);
    channel.addReportedImageHash(reported);
    queue.start();
    queue.handleProcessCreation(notification(1, 7));
    queue.handleProcessVeto(notification(2, 7)); // a blocked process is always handled
    queue.handleProcessCreation(notification(3, 8));
    ASSERT_TRUE(queue.waitUntilIdle(20000));
    EXPECT_EQ(handler.handled(), (std::vector<std::string>{"blocked 2", "created 3"}));
}

TEST_F(ProcessNotificationQueueTest, BeyondItsBoundCreationsAreDroppedAndCounted) {
    ProcessNotificationQueue::Options options;
    options.maxQueuedBytes = 3 * (sizeof(ProcessNotification) + 8); // three creations
    ProcessNotificationQueue queue(handler, channel, options);
    handler.hold(true);
    queue.start();
    queue.handleProcessCreation(notification(1, 1));
    ASSERT_TRUE(handler.waitEntered(1)); // the worker holds the first one
    for (uint32_t pid = 2; pid <= 6; ++pid) queue.handleProcessCreation(notification(pid, static_cast<uint8_t>(pid)));
    for (uint32_t pid = 7; pid <= 11; ++pid) queue.handleProcessVeto(notification(pid, static_cast<uint8_t>(pid)));
    EXPECT_EQ(queue.dropped(), 2u);
    EXPECT_EQ(log.count(LogLevel::Warn, L"Dropped"), 0u); // not while the queue is full
    handler.hold(false);
    ASSERT_TRUE(queue.waitUntilIdle(20000));
    EXPECT_EQ(handler.handled(), (std::vector<std::string>{"created 1", "created 2", "created 3", "created 4", "blocked 7",
                                                           "blocked 8", "blocked 9", "blocked 10", "blocked 11"}));
    EXPECT_EQ(log.count(LogLevel::Warn, L"Dropped 2 process creation notifications: the queue was full", "Agent"), 1u)
        << log.dump();
    EXPECT_EQ(queue.dropped(), 0u);
}

// A loop that runs a listed program: its refused execs become one threat per window, the rest a
// count that is logged once when the window closes. Another parent or another program is another
// threat.
TEST_F(ProcessNotificationQueueTest, RefusedExecsOfOneProgramFromOneParentAreOneThreatPerWindow) {
    ProcessNotificationQueue::Options options;
    options.coalescing.window = std::chrono::milliseconds(500);
    ProcessNotificationQueue queue(handler, channel, options);
    queue.start();
    for (uint32_t pid = 100; pid < 120; ++pid) queue.handleProcessVeto(notification(pid, 1, 50));
    queue.handleProcessVeto(notification(200, 1, 51)); // the same program from another parent
    queue.handleProcessVeto(notification(201, 2, 50)); // another program from the same parent
    queue.handleProcessVeto(notification(202, 2, 50));
    ASSERT_TRUE(queue.waitUntilIdle(20000));
    EXPECT_EQ(handler.handled(), (std::vector<std::string>{"blocked 100", "blocked 200", "blocked 201"}));
    EXPECT_EQ(queue.coalesced(), 20u);
    // One line per window that counted repeats, once it has closed.
    const std::wstring first = L"Blocked 19 more executions of " + pathOf(1) +
                               L" from parent process 50 within 500 ms: reported as one threat";
    const std::wstring second = L"Blocked 1 more executions of " + pathOf(2) +
                                L" from parent process 50 within 500 ms: reported as one threat";
    ASSERT_TRUE(testsupport::eventually([&] {
        return log.count(LogLevel::Warn, first, "Agent") == 1 && log.count(LogLevel::Warn, second, "Agent") == 1;
    })) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Warn, L"Blocked ", "Agent"), 2u) << log.dump();
    // Once the window has closed, the next refused exec is a threat again.
    queue.handleProcessVeto(notification(120, 1, 50));
    ASSERT_TRUE(queue.waitUntilIdle(20000));
    EXPECT_EQ(handler.handled().back(), "blocked 120");
}

// Blocked processes of distinct parents are not repeats; beyond the bound, one whose program already
// has a blocked process waiting is dropped and counted, and the first of another program still waits.
TEST_F(ProcessNotificationQueueTest, BeyondItsBoundBlockedProcessesOfAProgramAlreadyWaitingAreDropped) {
    ProcessNotificationQueue::Options options;
    options.maxQueuedVetoBytes = 3 * (sizeof(ProcessNotification) + 8); // three blocked processes
    ProcessNotificationQueue queue(handler, channel, options);
    handler.hold(true);
    queue.start();
    queue.handleProcessVeto(notification(1, 1, 100));
    ASSERT_TRUE(handler.waitEntered(1));
    for (uint32_t parent = 101; parent <= 106; ++parent) queue.handleProcessVeto(notification(parent, 1, parent));
    queue.handleProcessVeto(notification(7, 2, 107)); // another program: never lost to the bound
    queue.handleProcessCreation(notification(8, 3));  // creations have a bound of their own
    EXPECT_EQ(queue.dropped(), 3u);
    EXPECT_EQ(log.count(LogLevel::Warn, L"Dropped"), 0u); // not while the queue is full
    handler.hold(false);
    ASSERT_TRUE(queue.waitUntilIdle(20000));
    EXPECT_EQ(handler.handled(), (std::vector<std::string>{"blocked 1", "blocked 101", "blocked 102", "blocked 103",
                                                           "blocked 7", "created 8"}));
    EXPECT_EQ(log.count(LogLevel::Warn,
                        L"Dropped 3 blocked process notifications of programs already waiting: the queue was full",
                        "Agent"),
              1u)
        << log.dump();
}

// At a stop nothing that waits is handled any more (a threat built then could not be sent): blocked
// processes are dropped with a count, and what the open windows counted is logged.
// The heap is compacted once a burst is over and has left memory behind; a steady trickle of
// graphs, which reuses what it frees, is never compacted.
TEST_F(ProcessNotificationQueueTest, TheHeapIsCompactedOnlyWhenABurstLeftMemoryBehind) {
    constexpr size_t kBase = 64u << 20;
    std::atomic<size_t> memory{kBase};
    std::atomic<int> compactions{0};
    ProcessNotificationQueue::Options options;
    options.compactionCheckAfter = 4;
    options.compactionGrowth = 4u << 20;
    options.memoryInUse = [&] { return memory.load(); };
    options.compact = [&] {
        ++compactions;
        memory = kBase;
    };
    ProcessNotificationQueue queue(handler, channel, options);
    queue.start();
    uint32_t pid = 0;
    const auto trickle = [&](int count) {
        for (int i = 0; i < count; ++i) {
            queue.handleProcessCreation(notification(++pid, 1));
            ASSERT_TRUE(queue.waitUntilIdle(20000));
        }
    };
    trickle(40);
    EXPECT_EQ(compactions, 0);
    memory = kBase + (3u << 20); // grown, but less than the threshold
    trickle(8);
    EXPECT_EQ(compactions, 0);

    // A burst: the worker is held while creations pile up and memory grows.
    handler.hold(true);
    queue.handleProcessCreation(notification(++pid, 1));
    ASSERT_TRUE(handler.waitEntered(pid));
    for (int i = 0; i < 10; ++i) queue.handleProcessCreation(notification(++pid, 1));
    memory = kBase + (16u << 20);
    handler.hold(false);
    ASSERT_TRUE(queue.waitUntilIdle(20000));
    EXPECT_EQ(compactions, 1);
    trickle(20);
    EXPECT_EQ(compactions, 1);
    EXPECT_EQ(handler.handled().size(), pid);
}

TEST_F(ProcessNotificationQueueTest, AStopDropsWhatWaitsAndCountsIt) {
    ProcessNotificationQueue queue(handler, channel);
    handler.hold(true);
    queue.start();
    queue.handleProcessCreation(notification(1, 1));
    ASSERT_TRUE(handler.waitEntered(1));
    queue.handleProcessVeto(notification(2, 2, 60));
    queue.handleProcessVeto(notification(3, 2, 60)); // a repeat, counted
    queue.handleProcessCreation(notification(4, 4));
    queue.handleProcessVeto(notification(5, 5, 60));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        handler.hold(false);
    });
    queue.stop();
    release.join();
    EXPECT_EQ(handler.handled(), (std::vector<std::string>{"created 1"}));
    EXPECT_EQ(queue.waiting(), 0u);
    EXPECT_EQ(log.count(LogLevel::Warn, L"Dropped 2 blocked process notifications at the stop", "Agent"), 1u)
        << log.dump();
    EXPECT_EQ(log.count(LogLevel::Warn,
                        L"Blocked 1 more executions of " + pathOf(2) +
                            L" from parent process 60 within 5000 ms: reported as one threat",
                        "Agent"),
              1u)
        << log.dump();
    // Nothing is taken after the stop.
    queue.handleProcessVeto(notification(6, 6, 60));
    EXPECT_EQ(queue.waiting(), 0u);
}

} // namespace
