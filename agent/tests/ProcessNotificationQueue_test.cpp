// The queue between the main loop and the graph and threat handlers: the loop only hands over,
// the handlers run in order on the worker, creations are bounded and vetoes never dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agent/ProcessNotificationQueue.h"
#include "port/testsupport/LogCapture.h"
#include "agent/testsupport/AgentTesting.h"

namespace {

using tavrin::LogLevel;
using tavrin::ProcessNotificationQueue;
using tavrin::Sha1Digest;
using testsupport::LogCapture;
using testsupport::RecordingChannel;

ProcessNotification notification(uint32_t pid, uint8_t digestByte) {
    ProcessNotification n{};
    n.processId = pid;
    std::memset(n.imageDigest, digestByte, sizeof n.imageDigest);
    return n;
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

TEST_F(ProcessNotificationQueueTest, BeyondItsBoundCreationsAreDroppedAndCountedButNoVeto) {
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

TEST_F(ProcessNotificationQueueTest, AStopHandlesTheWaitingVetoesAndDropsTheWaitingCreations) {
    ProcessNotificationQueue queue(handler, channel);
    handler.hold(true);
    queue.start();
    queue.handleProcessCreation(notification(1, 1));
    ASSERT_TRUE(handler.waitEntered(1));
    queue.handleProcessCreation(notification(2, 2));
    queue.handleProcessVeto(notification(3, 3));
    queue.handleProcessCreation(notification(4, 4));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        handler.hold(false);
    });
    queue.stop();
    release.join();
    EXPECT_EQ(handler.handled(), (std::vector<std::string>{"created 1", "blocked 3"}));
    EXPECT_EQ(queue.waiting(), 0u);
}

} // namespace
