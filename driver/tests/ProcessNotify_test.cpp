// The process notify routine with simulated processes: blocking, reporting and its failures.
#include <gtest/gtest.h>

#include <chrono>

#include "driver/testsupport/LoadedDriver.h"

using namespace testsupport;

namespace {

// Every test starts with the driver loaded, four images on drive C and one connected client. That
// client has already sent a list and been made the notification port, so each test only has to
// trigger creations.
class ProcessNotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        createServiceKey();
        ASSERT_EQ(driver_.load(), STATUS_SUCCESS);
        listed_ = file("listed.exe", "a blocked program");
        allowed_ = file("allowed.exe", "an allowed program");
        other_ = file("other.exe", "a program on no list");
        empty_ = file("empty.exe", "");
        client_ = connectPort();
        ASSERT_NE(client_, nullptr);
        // The list is sent before the client becomes the notification port. listed_ has flag 0 and
        // so is blocked; allowed_ has flag 1 and so runs and is reported as created.
        ASSERT_EQ(send(*client_, updateRequest({recordOf(listed_, 0), recordOf(allowed_, 1)})).status, STATUS_SUCCESS);
        ASSERT_EQ(sendCode(*client_, MsgSetAsNotificationsClientPort).status, STATUS_SUCCESS);
    }
    void TearDown() override {
        // These settings persist in the driver and the kernel host beyond this fixture, so they
        // are put back after each test or they would affect the next one.
        NotificationTimeout100ns = kMonitorNotificationTimeout100ns;
        platform::kernel::hideSystemRoutine(u"ZwQueryInformationProcess", false);
        platform::kernel::clearPoolFailures();
    }

    std::string file(const std::string& relative, const std::string& content) {
        return root_.writeFile("drive_c/" + relative, content);
    }
    HashRecord recordOf(const std::string& path, uint8_t flag) {
        HashRecord r{};
        std::string content = testsupport::readFile(path);
        ImageDigest d;
        // The whole content is hashed, the way HashFile does for files under 100 MiB. The uint32_t
        // size limits this helper to files under 4 GiB.
        Sha1Digest(reinterpret_cast<const uint8_t*>(content.data()), static_cast<uint32_t>(content.size()), &d);
        memcpy(r.digest, d.words, 20);
        r.flag = flag;
        return r;
    }
    // Every simulated creation has parent 77. report = false makes a creation that is checked but
    // never sent to the client. refuseTermination makes any attempt to terminate it fail.
    platform::kernel::CreationOutcome create(uint32_t pid, const std::string& image, bool report = true,
                                             bool refuseTermination = false) {
        platform::kernel::ProcessCreation creation;
        creation.processId = pid;
        creation.parentProcessId = 77;
        creation.imagePath = ntPathOf(image);
        creation.report = report;
        creation.refuseTermination = refuseTermination;
        return platform::kernel::notifyProcessCreated(creation, true);
    }
    // The next message the client receives after `trigger`.
    std::vector<uint8_t> messageAfter(const std::function<void()>& trigger) {
        // The receive is posted before the trigger, so the driver's send finds a reader waiting
        // instead of running into its timeout.
        Receiver receiver(*client_);
        trigger();
        std::vector<uint8_t> message;
        EXPECT_TRUE(receiver.wait(&message));
        return message;
    }
    // Expects that `trigger` sends nothing: the next message is the exit of a marker process.
    void expectNothingSent(const std::function<void()>& trigger) {
        std::vector<uint8_t> message = messageAfter([&] {
            trigger();
            // An exit is always sent, and messages arrive in order. If the trigger had sent
            // anything, that message would be received here instead of this 14-byte exit.
            platform::kernel::notifyProcessExited(999999, 1);
        });
        ASSERT_EQ(message.size(), sizeof(ProcessExitNotification));
        ProcessExitNotification exit;
        memcpy(&exit, message.data(), sizeof exit);
        EXPECT_EQ(exit.processId, 999999u);
    }

    testsupport::TestRoot root_;
    LoadedDriver driver_;
    std::unique_ptr<platform::ports::PortClient> client_;
    std::string listed_, allowed_, other_, empty_;
};

ProcessNotification notificationOf(const std::vector<uint8_t>& message) {
    ProcessNotification n{};
    // 40 bytes is the notification without its path; anything shorter cannot be decoded.
    EXPECT_GE(message.size(), 40u);
    memcpy(&n, message.data(), std::min(message.size(), sizeof n));
    // The path length field must agree with the bytes actually received. For example, a 12-byte
    // path requires a 52-byte message.
    EXPECT_EQ(message.size(), processNotificationSize(n.imagePathLength));
    return n;
}

} // namespace

TEST_F(ProcessNotifyTest, CreationsAreBlockedOrReportedAndExitsReported) {
    struct Case {
        const char* name;
        std::string image;
        bool terminated;
        uint32_t type;
    } cases[] = {
        {"listed with type 0", listed_, true, NotifyProcessBlocked},
        {"listed with type 1", allowed_, false, NotifyProcessCreated},
        {"not listed", other_, false, NotifyProcessCreated},
    };
    // The loop increments pid before use, so the cases get pids 5001, 5002 and 5003, and 5001 is
    // the blocked one.
    uint32_t pid = 5000;
    for (const Case& c : cases) {
        ++pid;
        platform::kernel::CreationOutcome outcome;
        ProcessNotification n = notificationOf(messageAfter([&] { outcome = create(pid, c.image); }));
        EXPECT_EQ(outcome.terminated, c.terminated) << c.name;
        if (c.terminated) {
            // A blocked process is terminated with STATUS_ACCESS_DENIED as its exit status.
            EXPECT_EQ(outcome.exitStatus, STATUS_ACCESS_DENIED) << c.name;
        }
        EXPECT_EQ(n.type, c.type) << c.name;
        EXPECT_EQ(n.processId, pid);
        EXPECT_EQ(n.parentProcessId, 77u);
        // Only the digest bytes are compared, so the flag passed to recordOf does not matter.
        EXPECT_EQ(0, memcmp(n.imageDigest, recordOf(c.image, 0).digest, 20)) << c.name;
        const std::u16string path = ntPathOf(c.image);
        EXPECT_EQ(n.imagePathLength, path.size() * 2);
        // n was zero-initialised and the message includes the path's terminator, so imagePath
        // reads as a terminated string.
        EXPECT_EQ(std::u16string(n.imagePath), path);
    }
    // The exit of 5001, the process that was terminated, is still reported, and it carries the
    // parent pid passed to notifyProcessExited.
    std::vector<uint8_t> exitMessage = messageAfter([] { platform::kernel::notifyProcessExited(5001, 77); });
    ASSERT_EQ(exitMessage.size(), 14u);
    ProcessExitNotification exit;
    memcpy(&exit, exitMessage.data(), 14);
    EXPECT_EQ(exit.type, NotifyProcessExited);
    EXPECT_EQ(exit.processId, 5001u);
    EXPECT_EQ(exit.parentProcessId, 77u);
}

TEST_F(ProcessNotifyTest, AProcessThatCannotBeTerminatedIsReportedAsCreated) {
    TraceCapture traces;
    // Error traces must be on for the failed termination to be written. 0xc0000022 is
    // STATUS_ACCESS_DENIED, the status the termination attempt returned.
    DebugLevel |= TRACE_ERROR;
    platform::kernel::CreationOutcome outcome;
    ProcessNotification n = notificationOf(messageAfter([&] { outcome = create(5101, listed_, true, true); }));
    // The block failed, so the client is told the process was created rather than blocked.
    EXPECT_FALSE(outcome.terminated);
    EXPECT_EQ(n.type, NotifyProcessCreated);
    EXPECT_EQ(n.processId, 5101u);
    EXPECT_NE(traces.text().find("Failed to terminate blocked process, pid: 5101, status = 0xc0000022"), std::string::npos)
        << traces.text();
}

TEST_F(ProcessNotifyTest, BlockingNeedsNoClient) {
    TraceCapture traces;
    client_->close();
    // Blocking does not depend on a notification client; only the report is dropped and traced.
    EXPECT_TRUE(create(6001, listed_).terminated);
    EXPECT_FALSE(create(6002, other_).terminated);
    EXPECT_NE(traces.text().find("No agent listening for process notification.\n"), std::string::npos) << traces.text();
}

TEST_F(ProcessNotifyTest, AClientThatNeverReadsTimesTheSendOut) {
    TraceCapture traces;
    // 2000000 × 100 ns = 0.2 s. The check below only requires 150 ms, to allow timer slack.
    NotificationTimeout100ns = 2000000; // 0.2 s
    const auto start = std::chrono::steady_clock::now();
    // The process is still terminated although its notification timed out.
    EXPECT_TRUE(create(6101, listed_).terminated);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_NE(traces.text().find("Timed out sending process message to notification client port.\n"), std::string::npos)
        << traces.text();
}

TEST_F(ProcessNotifyTest, FailuresBeforeTheLookupNeitherBlockNorReport) {
    // The kernel does not export ZwQueryInformationProcess: nothing happens; once it does, the
    // routine finds it.
    platform::kernel::hideSystemRoutine(u"ZwQueryInformationProcess", true);
    expectNothingSent([&] { EXPECT_FALSE(create(6201, listed_).terminated); });
    platform::kernel::hideSystemRoutine(u"ZwQueryInformationProcess", false);
    // The routine is looked up again on this creation, so pid 6202 is blocked and reported as
    // usual.
    EXPECT_EQ(notificationOf(messageAfter([&] { EXPECT_TRUE(create(6202, listed_).terminated); })).type,
              NotifyProcessBlocked);

    // An empty image cannot be hashed; a missing one cannot be opened.
    expectNothingSent([&] { EXPECT_FALSE(create(6203, empty_).terminated); });
    expectNothingSent([&] { EXPECT_FALSE(create(6204, root_.driveC() + "/gone.exe").terminated); });
}

TEST_F(ProcessNotifyTest, NoMemoryForTheMessageKeepsTheBlock) {
    // Allocations under kTagMessage now fail, so no notification can be built. The termination
    // must still happen.
    platform::kernel::failPoolAllocations(kTagMessage, 0);
    expectNothingSent([&] { EXPECT_TRUE(create(6301, listed_).terminated); });
}

TEST_F(ProcessNotifyTest, CheckOnlyCreationsBlockButSendNothing) {
    expectNothingSent([&] {
        // Check-only creations are still judged, so the listed image is terminated and the
        // unlisted one is not.
        EXPECT_TRUE(create(6401, listed_, false).terminated);
        EXPECT_FALSE(create(6402, other_, false).terminated);
    });
}

TEST_F(ProcessNotifyTest, LongImagePathsAreBlockedButOnlyShortOnesReported) {
    // NT paths of exactly 259 and 260 characters (518 and 520 bytes).
    const std::u16string prefix = ntPathOf(root_.driveC()) + u"\\";
    const std::string folder(200, 'd');
    // 259 units = prefix + 200-unit folder + separator + name, so the name takes what is left. For
    // example, a 40-unit prefix leaves a 18-unit name.
    const size_t nameFor518 = 259 - prefix.size() - folder.size() - 1;
    const std::string fits = file(folder + "/" + std::string(nameFor518, 'f'), "a blocked program");
    const std::string tooLong = file(folder + "/" + std::string(nameFor518 + 1, 'f'), "a blocked program");
    ASSERT_EQ(ntPathOf(fits).size() * 2, 518u);
    ASSERT_EQ(ntPathOf(tooLong).size() * 2, 520u);

    std::vector<uint8_t> message = messageAfter([&] { EXPECT_TRUE(create(6501, fits).terminated); });
    // 40 + 518 bytes, the largest notification that can be sent.
    ASSERT_EQ(message.size(), 558u);
    ProcessNotification n = notificationOf(message);
    EXPECT_EQ(n.type, NotifyProcessBlocked);
    EXPECT_EQ(n.imagePathLength, 518u);
    // The terminator follows the 259th unit.
    EXPECT_EQ(n.imagePath[259], 0);

    // A 520-byte path is still judged and blocked, but it is too long to report, so nothing is
    // sent.
    expectNothingSent([&] { EXPECT_TRUE(create(6502, tooLong).terminated); });
    const std::string longUnlisted = file(folder + "/" + std::string(nameFor518 + 1, 'g'), "another program");
    expectNothingSent([&] { EXPECT_FALSE(create(6503, longUnlisted).terminated); });
    // Every allocation made for a long image name has been freed, whether or not the process was
    // blocked.
    EXPECT_EQ(platform::kernel::poolLiveCount(kTagLongImageName), 0u);
}
