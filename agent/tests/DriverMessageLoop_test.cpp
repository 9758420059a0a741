// The main loop on the driver's port: against the real driver (loaded in this process, which plays
// the kernel host, with simulated processes) and against a port that sends what a test gives it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "agent/AgentCore.h"
#include "agent/DriverMessageLoop.h"
#include "port/strings/Strings.h"
#include "port/system/MinifilterPort.h"
#include "port/testsupport/LogCapture.h"
#include "agent/testsupport/AgentTesting.h"
#include "agent/testsupport/KernelSide.h"
#include "platform/testsupport/Eventually.h"

namespace {

using testsupport::MachineRoot;
using testsupport::RecordingChannel;
using tavrin::AgentCore;
using tavrin::DriverMessageLoop;
using tavrin::LogLevel;
using testsupport::LogCapture;

constexpr uint32_t kSimulated = 0x7FFF3000;

// Pauses of the tests: short, so that reconnecting does not hold a test up.
DriverMessageLoop::Options shortPauses() { return DriverMessageLoop::Options{20, 20}; }

// Runs the call on a thread of its own and waits up to 20 s for it; a call that does not return
// by then ends the test program (it would hang for ever otherwise).
bool returnsPromptly(const std::function<void()>& call) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
    std::fprintf(stderr, "%s: the call did not return within 20 s\n",
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::abort();
}

// Whether another connection holds the notification-client slot: this one's claim is refused.
bool slotIsTaken() {
    tavrin::MinifilterPort port(false);
    uint32_t claim = MsgSetAsNotificationsClientPort;
    DWORD returned = 0;
    return SUCCEEDED(port.hresult()) &&
           FilterSendMessage(port.handle(), &claim, sizeof claim, nullptr, 0, &returned) == static_cast<HRESULT>(0x80070005);
}

// Records the notifications it is given; processes 666 and 667 make it throw.
class RecordingHandler : public tavrin::ProcessNotificationHandler {
public:
    void handleProcessCreation(const ProcessNotification& n) override { take("created", n); }
    void handleProcessVeto(const ProcessNotification& n) override { take("blocked", n); }

    std::mutex lock;
    std::vector<std::pair<std::string, ProcessNotification>> taken;

private:
    void take(const std::string& kind, const ProcessNotification& n) {
        if (n.processId == 666) throw std::runtime_error("boom");
        if (n.processId == 667) throw 42;
        std::lock_guard<std::mutex> guard(lock);
        taken.emplace_back(kind, n);
    }
};

// A loop on its own thread; stopped at the end of the scope at the latest.
class LoopThread {
public:
    explicit LoopThread(tavrin::ProcessNotificationHandler& handler)
        : loop_(stop_, handler, shortPauses()), thread_([this] { loop_.loopThread(); }) {}
    ~LoopThread() { stop(); }
    void stop() {
        stop_.set();
        if (thread_.joinable()) thread_.join();
    }
    uint64_t attempts() const { return loop_.attempts(); }

private:
    win32::Win32Event stop_{true};
    DriverMessageLoop loop_;
    std::thread thread_;
};

class RealDriverLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(driver.load(), 0);
        parentImage = testsupport::uniqueProgram(root, "apps/parent.exe");
        parent = testsupport::startProgram(parentImage);
        blockedImage = root.writeFile("apps/blocked.exe", "a blocked program");
    }
    uint32_t parentPid() const { return static_cast<uint32_t>(parent->pid()); }
    // A new image each time, so that each creation makes a graph.
    std::string newImage() {
        static int count = 0;
        const std::string n = std::to_string(++count);
        return root.writeFile("apps/tool" + n + ".exe", "program " + n);
    }

    MachineRoot root;
    LogCapture log;
    RecordingChannel channel;
    testsupport::InProcessDriver driver;
    std::string parentImage, blockedImage;
    std::unique_ptr<testsupport::ChildProcess> parent;
};

TEST_F(RealDriverLoop, ClaimsTheSlotAndDispatchesCreationVetoAndExit) {
    AgentCore core(channel, AgentCore::Options{{[] { return std::vector<DWORD>{}; }}, shortPauses()});
    core.mitigator().replaceHashList(0, {testsupport::digestOf(blockedImage)});
    core.startMainLoop();
    ASSERT_TRUE(testsupport::eventually(slotIsTaken)) << log.dump();

    const std::string tool = newImage();
    EXPECT_FALSE(driver.create(kSimulated, parentPid(), tool));
    ASSERT_TRUE(channel.waitForGraphs(1)) << log.dump();
    const auto graph = channel.graphs()[0];
    ASSERT_EQ(graph.size(), 6u);
    EXPECT_EQ(graph[1].at("data").at("pid").as_integer(), static_cast<int>(kSimulated));
    EXPECT_EQ(graph[2].at("data").at("path").as_string(), utf16ToUtf8(testsupport::devicePathOf(tool)));

    EXPECT_TRUE(driver.create(kSimulated + 1, parentPid(), blockedImage));
    ASSERT_TRUE(channel.waitForNotifications(1)) << log.dump();
    const auto threat = channel.notifications()[0];
    EXPECT_EQ(threat.path, L"/notification/threat");
    EXPECT_EQ(threat.body.at("data").at("classifier_name").as_string(), "PREEMPTIVE");
    EXPECT_EQ(threat.body.at("data").at("detailed_description").at(1).at("data").at("pid").as_integer(),
              static_cast<int>(kSimulated + 1));

    // An exit is only traced; a later creation shows it was dispatched.
    driver.exit(kSimulated, parentPid());
    EXPECT_FALSE(driver.create(kSimulated + 2, parentPid(), newImage()));
    ASSERT_TRUE(channel.waitForGraphs(2));
    EXPECT_EQ(log.count(LogLevel::Trace, L"Got process creation message", "Agent"), 2u);
    EXPECT_EQ(log.count(LogLevel::Trace, L"Got veto message", "Agent"), 1u);
    EXPECT_EQ(log.count(LogLevel::Trace, L"Got process termination message", "Agent"), 1u);
    EXPECT_EQ(channel.notifications().size(), 1u);

    // A second loop finds the slot taken: it tries again and again, without any WARN or ERROR.
    {
        RecordingHandler otherHandler;
        LoopThread second(otherHandler);
        EXPECT_TRUE(testsupport::eventually([&] { return second.attempts() >= 3; }));
    }
    EXPECT_EQ(log.count(LogLevel::Warn, L"", "Agent"), 1u) << log.dump(); // the veto's "Process blocked"
    EXPECT_EQ(log.count(LogLevel::Error, L"", "Agent"), 0u) << log.dump();

    EXPECT_TRUE(returnsPromptly([&] { core.stopMainLoop(); }));
    EXPECT_EQ(log.count(LogLevel::Info, L"agentLoop connected to monitor", "Agent"),
              log.count(LogLevel::Info, L"agentLoop disconnected from monitor", "Agent"));
    EXPECT_FALSE(slotIsTaken());
}

TEST_F(RealDriverLoop, AReloadedDriverIsFoundAndClaimedAgain) {
    AgentCore core(channel, AgentCore::Options{{[] { return std::vector<DWORD>{}; }}, shortPauses()});
    core.startMainLoop();
    ASSERT_TRUE(testsupport::eventually(slotIsTaken)) << log.dump();

    const std::wstring missing = L"Driver not listening to messages. Restarting agent loop in 5 seconds.";
    size_t warned = 0;
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(driver.unload(), 0);
        // The driver stays away for several attempts; each one that finds no driver is logged.
        ASSERT_TRUE(testsupport::eventually([&] { return log.count(LogLevel::Warn, missing, "Agent") >= warned + 3; }))
            << log.dump();
        warned = log.count(LogLevel::Warn, missing, "Agent");

        ASSERT_EQ(driver.load(), 0);
        ASSERT_TRUE(testsupport::eventually(slotIsTaken)) << log.dump();
        EXPECT_FALSE(driver.create(kSimulated + 10 + round, parentPid(), newImage()));
        ASSERT_TRUE(channel.waitForGraphs(static_cast<size_t>(round))) << log.dump();
    }
    EXPECT_TRUE(returnsPromptly([&] { core.stopMainLoop(); }));
}

// The main loop builds graphs while a hash-list application scans and builds threats: both use the
// process node ids.
TEST_F(RealDriverLoop, GraphsAndScansConcurrently) {
    const std::string listed = testsupport::uniqueProgram(root, "apps/listed.exe");
    std::vector<std::unique_ptr<testsupport::ChildProcess>> listedChildren;
    std::vector<DWORD> scanned{static_cast<DWORD>(parentPid())};
    for (int i = 0; i < 3; ++i) {
        listedChildren.push_back(testsupport::startProgram(listed));
        scanned.push_back(static_cast<DWORD>(listedChildren.back()->pid()));
    }
    AgentCore core(channel, AgentCore::Options{{[scanned] { return scanned; }}, shortPauses()});
    core.startMainLoop();
    ASSERT_TRUE(testsupport::eventually(slotIsTaken)) << log.dump();

    constexpr int kCreations = 30;
    std::vector<std::string> images;
    for (int i = 0; i < kCreations; ++i) images.push_back(newImage());
    std::thread creations([&] {
        for (int i = 0; i < kCreations; ++i) driver.create(kSimulated + 100 + i, parentPid(), images[i]);
    });
    core.mitigator().replaceHashList(1, {testsupport::digestOf(parentImage)});
    core.mitigator().replaceHashList(0, {testsupport::digestOf(listed)});
    creations.join();

    ASSERT_TRUE(channel.waitForGraphs(kCreations)) << log.dump();
    for (auto& child : listedChildren) EXPECT_TRUE(child->wait().has_value());
    EXPECT_EQ(channel.notificationsTo(L"/notification/mitigation-report/kill").size(), listedChildren.size());
    // Every graph names the parent with its one node id.
    const std::string parentNode = utf16ToUtf8(tavrin::ProcessInfo(parentPid(), false).id.toString());
    for (const auto& graph : channel.graphs()) EXPECT_EQ(graph[3].at("id").as_string(), parentNode);
    EXPECT_TRUE(returnsPromptly([&] { core.stopMainLoop(); }));
}

TEST(DriverMessageLoop, StopCutsAPauseShort) {
    MachineRoot root;
    LogCapture log;
    RecordingChannel channel;
    // No driver, and an hour's pause after each attempt.
    AgentCore core(channel, AgentCore::Options{{}, DriverMessageLoop::Options{3600000, 3600000}});
    core.startMainLoop();
    ASSERT_TRUE(testsupport::eventually([&] {
        return log.count(LogLevel::Warn, L"Driver not listening to messages.", "Agent") == 1;
    }));
    EXPECT_TRUE(returnsPromptly([&] { core.stopMainLoop(); }));
    EXPECT_EQ(core.loop().attempts(), 1u);
    // The attempt threw without an exception record of its own.
    EXPECT_EQ(log.count(LogLevel::Warn, L"Exception thrown"), 0u) << log.dump();
}

// Without a driver every attempt finds no port: each one is logged and followed by the pause, and
// a stop ends the pause at once.
TEST(DriverMessageLoop, WithoutADriverEveryAttemptIsLoggedAfterItsPause) {
    MachineRoot root;
    LogCapture log;
    RecordingChannel channel;
    constexpr DWORD kPauseMs = 100;
    AgentCore core(channel, AgentCore::Options{{}, DriverMessageLoop::Options{kPauseMs, 20}});
    const auto started = std::chrono::steady_clock::now();
    core.startMainLoop();
    ASSERT_TRUE(testsupport::eventually([&] { return core.loop().attempts() >= 4; }));
    EXPECT_TRUE(returnsPromptly([&] { core.stopMainLoop(); }));
    const auto ran = std::chrono::steady_clock::now() - started;
    const uint64_t attempts = core.loop().attempts();
    EXPECT_EQ(log.count(LogLevel::Warn, L"Driver not listening to messages. Restarting agent loop in 5 seconds.",
                        "Agent"),
              attempts)
        << log.dump();
    // No attempt comes before the pause after the one before it is over.
    EXPECT_LE(attempts, static_cast<uint64_t>(ran / std::chrono::milliseconds(kPauseMs)) + 1);
}

std::vector<uint8_t> processMessage(uint32_t type, uint32_t pid, const std::u16string& path, uint32_t declaredLength,
                                    size_t size) {
    std::vector<uint8_t> m(size, 0);
    const uint32_t head[3] = {type, pid, 20};
    std::memcpy(m.data(), head, std::min<size_t>(size, sizeof head));
    for (size_t i = 12; i < 32 && i < size; ++i) m[i] = static_cast<uint8_t>(i);
    if (size >= 36) std::memcpy(m.data() + 32, &declaredLength, 4);
    if (size > 36) std::memcpy(m.data() + 36, path.data(), std::min(size - 36, path.size() * 2));
    return m;
}
std::vector<uint8_t> processMessage(uint32_t type, uint32_t pid, const std::u16string& path) {
    return processMessage(type, pid, path, static_cast<uint32_t>(path.size() * 2), 40 + path.size() * 2);
}
std::vector<uint8_t> typeOnly(uint32_t type, size_t size) {
    std::vector<uint8_t> m(size, 0);
    std::memcpy(m.data(), &type, std::min<size_t>(size, 4));
    return m;
}

TEST(DriverMessageLoop, DispatchesWhatArrivesAndDropsMalformedMessages) {
    MachineRoot root;
    LogCapture log;
    testsupport::RecordingPort port;
    ASSERT_EQ(port.status, 0);
    RecordingHandler handler;
    LoopThread loop(handler);
    ASSERT_TRUE(port.waitForRequests(1));
    EXPECT_EQ(port.requests()[0], (std::vector<uint8_t>{0x01, 0x10, 0, 0}));

    const std::u16string path = u"\\Device\\HarddiskVolume1\\a.exe";
    const std::u16string longest(259, u'x');
    const std::vector<std::vector<uint8_t>> messages = {
        processMessage(NotifyProcessCreated, 10, path),
        processMessage(NotifyProcessBlocked, 11, longest),                          // 558 bytes
        typeOnly(NotifyProcessExited, 14),
        typeOnly(NotifyProcessCreated, 3),                                         // 19 with the header
        typeOnly(0x2000, 4),                                                       // unknown
        processMessage(NotifyProcessCreated, 12, path, 4, 30),                     // short of its fixed part
        processMessage(NotifyProcessCreated, 13, path, 7, 60),                     // odd length
        processMessage(NotifyProcessCreated, 14, std::u16string(260, u'y'), 520, 558), // over 518
        processMessage(NotifyProcessBlocked, 15, path, 100, 60),                   // past the end
        typeOnly(NotifyProcessExited, 13),
        processMessage(NotifyProcessCreated, 666, path),                           // the handler throws
        processMessage(NotifyProcessBlocked, 667, path),
        typeOnly(0x3000, 600),                                                     // too big: lost, buffer grows
        typeOnly(0x3000, 600),
        typeOnly(0x3001, 1100),                                                    // grows once more
        typeOnly(0x3001, 1100),
        typeOnly(0x7777, 4),                                                       // the last
    };
    for (const auto& m : messages) EXPECT_EQ(port.send(0, m, 20000), 0);
    ASSERT_TRUE(testsupport::eventually(
        [&] { return log.count(LogLevel::Warn, L"Unknown message 0x7777 received.", "Agent") == 1; }))
        << log.dump();

    {
        std::lock_guard<std::mutex> guard(handler.lock);
        ASSERT_EQ(handler.taken.size(), 2u);
        EXPECT_EQ(handler.taken[0].first, "created");
        EXPECT_EQ(handler.taken[0].second.processId, 10u);
        EXPECT_EQ(handler.taken[0].second.parentProcessId, 20u);
        EXPECT_EQ(handler.taken[0].second.imageDigest[0], 12);
        EXPECT_EQ(std::u16string(handler.taken[0].second.imagePath), path);
        EXPECT_EQ(handler.taken[1].first, "blocked");
        EXPECT_EQ(std::u16string(handler.taken[1].second.imagePath), longest);
    }
    struct Expected {
        LogLevel level;
        std::wstring text;
        size_t count;
    } expected[] = {
        {LogLevel::Warn, L"Unknown message 0x2000 received.", 1},
        {LogLevel::Warn, L"Malformed message 0x1001 (30 bytes) dropped.", 1},
        {LogLevel::Warn, L"Malformed message 0x1001 (60 bytes) dropped.", 1},
        {LogLevel::Warn, L"Malformed message 0x1001 (558 bytes) dropped.", 1},
        {LogLevel::Warn, L"Malformed message 0x1000 (60 bytes) dropped.", 1},
        {LogLevel::Warn, L"Malformed message 0x1002 (13 bytes) dropped.", 1},
        {LogLevel::Warn, L"Malformed message", 5},
        {LogLevel::Error, L"Exception thrown while handling process creation: boom", 1},
        {LogLevel::Error, L"Unknown exception while handling process veto", 1},
        {LogLevel::Warn, L"Unknown message 0x3000 received.", 1},
        {LogLevel::Warn, L"Unknown message 0x3001 received.", 1},
        {LogLevel::Trace, L"Got process termination message", 2},
        {LogLevel::Trace, L"Got process creation message", 5},
        {LogLevel::Trace, L"Got veto message", 3},
        {LogLevel::Info, L"agentLoop connected to monitor", 1},
    };
    for (const Expected& e : expected)
        EXPECT_EQ(log.count(e.level, e.text, "Agent"), e.count) << utf16ToUtf8(e.text) << "\n" << log.dump();

    // Stop while a receive is pending.
    EXPECT_TRUE(returnsPromptly([&] { loop.stop(); }));
    EXPECT_EQ(log.count(LogLevel::Info, L"agentLoop disconnected from monitor", "Agent"), 1u);
}

} // namespace
