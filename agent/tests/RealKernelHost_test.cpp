// The agent core with the driver loaded by FilterLoad into the kernel host, which watches a
// scratch folder: real programs started there reach the main loop.
#include <gtest/gtest.h>

#include "agent/AgentCore.h"
#include "port/errors/ScopeGuard.h"
#include "port/strings/Strings.h"
#include "port/testsupport/LogCapture.h"
#include "agent/testsupport/AgentTesting.h"
#include "platform/testsupport/PrivateFilesystem.h"
#include "host/machine.h"
#include "windows.h"

namespace {

using testsupport::MachineRoot;
using testsupport::RecordingChannel;
using tavrin::AgentCore;
using tavrin::LogLevel;
using testsupport::LogCapture;

TEST(RealKernelHost, AListedProgramCannotRunAndBecomesAThreat) {
    SKIP_UNLESS_ROOT("fanotify permission events");
    MachineRoot root;
    LogCapture log;
    // A folder watch marks the whole filesystem holding the folder: the scratch folder gets its own.
    const std::string scratch = root.driveC() + "/scratch";
    testsupport::PrivateFilesystem filesystem{scratch};
    const std::string listed = testsupport::uniqueTrue(scratch + "/listed.exe");
    const std::string unlisted = testsupport::uniqueProgram(root, "scratch/unlisted.exe");
    ASSERT_TRUE(platform::writeSetting("kernel", "watch", "folder:" + scratch));
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    ScopeGuard unload(ScopeGuard::When::Always, [] { FilterUnload(L"TavrinMonitor"); });

    RecordingChannel channel;
    AgentCore core(channel, AgentCore::Options{{[] { return std::vector<DWORD>{}; }}, {20, 20}});
    core.mitigator().replaceHashList(0, {testsupport::digestOf(listed)});
    core.startMainLoop();
    ASSERT_TRUE(testsupport::eventually(testsupport::notificationsClientConnected)) << log.dump();

    const int refused = testsupport::runAndWait(listed);
    EXPECT_TRUE(testsupport::killedAtExec(refused)) << refused;
    ASSERT_TRUE(channel.waitForNotifications(1)) << log.dump();
    const auto threat = channel.notifications()[0];
    EXPECT_EQ(threat.path, L"/notification/threat");
    EXPECT_EQ(threat.body.at("data").at("classifier_name").as_string(), "PREEMPTIVE");
    EXPECT_EQ(utf8ToUtf16(threat.body.at("data").at("detailed_description").at(3).at("data").at("path").as_string()),
              testsupport::devicePathOf(listed));
    EXPECT_EQ(log.count(LogLevel::Warn, L"Process blocked: " + testsupport::devicePathOf(listed), "Agent"), 1u);

    // The graph reads the new process while its exec goes on: a read that meets the exec half done
    // fails that notification (logged) and leaves the image to be reported by its next process.
    std::vector<std::unique_ptr<testsupport::ChildProcess>> runs;
    for (size_t failed = 0; channel.graphs().empty() && failed < 5; ++failed) {
        runs.push_back(testsupport::startProgram(unlisted));
        ASSERT_TRUE(testsupport::eventually([&] {
            return !channel.graphs().empty() ||
                   log.count(LogLevel::Error, L"Exception thrown while handling process creation", "Agent") > failed;
        })) << log.dump();
    }
    ASSERT_EQ(channel.graphs().size(), 1u) << log.dump();
    const auto graph = channel.graphs()[0];
    ASSERT_GE(graph.size(), 5u);
    const size_t processFile = graph.size() == 6 ? 2 : 1;
    EXPECT_EQ(utf8ToUtf16(graph[processFile].at("data").at("path").as_string()), testsupport::devicePathOf(unlisted));
    std::string hex;
    char digit[3];
    for (uint8_t b : testsupport::digestOf(unlisted)) {
        std::snprintf(digit, sizeof digit, "%02x", b);
        hex += digit;
    }
    EXPECT_EQ(graph[processFile].at("data").at("content_hash").as_string(), hex);
    core.stopMainLoop();
}

} // namespace
