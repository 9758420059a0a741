// The agent core with the driver loaded by FilterLoad into the kernel host, which watches a
// scratch folder: real programs started there reach the main loop.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "agent/AgentCore.h"
#include "port/errors/ScopeGuard.h"
#include "port/strings/Strings.h"
#include "port/testsupport/LogCapture.h"
#include "agent/testsupport/AgentTesting.h"
#include "platform/testsupport/Eventually.h"
#include "platform/testsupport/PrivateFilesystem.h"
#include "host/machine.h"
#include "windows.h"

namespace {

std::string hexOf(const tavrin::Sha1Digest& digest) {
    std::string hex;
    char digit[3];
    for (uint8_t b : digest) {
        std::snprintf(digit, sizeof digit, "%02x", b);
        hex += digit;
    }
    return hex;
}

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

// The parent's image is read by the agent: what another account may put at its path while the
// parent runs (a FIFO nobody writes to, a link to an endless device) holds nothing up. The images
// of the created processes are never read (their digests are the driver's), so a file rewritten
// between two execs is judged and reported by its new content.
TEST(RealKernelHost, NothingPutAtAnImagesPathHoldsTheAgentUpAndARewriteIsSeen) {
    SKIP_UNLESS_ROOT("fanotify permission events");
    MachineRoot root;
    LogCapture log;
    const std::string scratch = root.driveC() + "/scratch";
    testsupport::PrivateFilesystem filesystem{scratch};
    const std::string listed = testsupport::uniqueTrue(scratch + "/listed.exe");
    ASSERT_TRUE(platform::writeSetting("kernel", "watch", "folder:" + scratch));
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    ScopeGuard unload(ScopeGuard::When::Always, [] { FilterUnload(L"TavrinMonitor"); });
    RecordingChannel channel;
    AgentCore core(channel, AgentCore::Options{{[] { return std::vector<DWORD>{}; }}, {20, 20}});
    core.mitigator().replaceHashList(0, {testsupport::digestOf(listed)});
    core.startMainLoop();
    ASSERT_TRUE(testsupport::eventually(testsupport::notificationsClientConnected)) << log.dump();

    const struct {
        const char* name;
        std::function<void(const std::string&)> plant;
    } cases[] = {
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }},
        {"a link to /dev/zero", [](const std::string& path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        // A shell from the watched folder that starts two programs of the folder after a while.
        const std::string shell = scratch + "/shell-" + std::to_string(n) + ".exe";
        std::filesystem::copy_file("/bin/sh", shell);
        const std::string first = testsupport::uniqueTrue(scratch + "/first-" + std::to_string(n) + ".exe");
        const std::string second = testsupport::uniqueTrue(scratch + "/second-" + std::to_string(n) + ".exe");
        testsupport::ChildProcess parent({shell, "-c", "sleep 2; " + first + "; " + second + "; sleep 1"});
        ASSERT_TRUE(testsupport::eventually([&] {
            std::error_code error;
            return std::filesystem::read_symlink("/proc/" + std::to_string(parent.pid()) + "/exe", error).string() ==
                   shell;
        }));
        // The shell runs on from its file, which no name holds any more; at its name lies the plant.
        const std::string planted = scratch + "/planted";
        c.plant(planted);
        ASSERT_EQ(rename(planted.c_str(), shell.c_str()), 0);
        ASSERT_TRUE(parent.wait(std::chrono::seconds(20)).has_value());
        for (const std::string& program : {first, second}) {
            std::vector<web::json::value> graph;
            ASSERT_TRUE(testsupport::eventually([&] {
                for (const auto& g : channel.graphs())
                    if (g.size() == 6 && utf8ToUtf16(g[2].at("data").at("path").as_string()) ==
                                             testsupport::devicePathOf(program))
                        graph = g;
                return !graph.empty();
            })) << program << "\n" << log.dump();
            EXPECT_EQ(utf8ToUtf16(graph[0].at("data").at("path").as_string()), testsupport::devicePathOf(shell));
            EXPECT_EQ(graph[0].at("data").at("content_hash").as_string(), ""); // not read
        }
    }

    // Rewritten between two execs with the listed program's bytes (the same size): refused by the
    // new content, and the threat carries the new digest.
    const std::string tool = scratch + "/tool.exe";
    std::filesystem::copy_file(listed, tool);
    {
        std::ofstream out(tool, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(-1, std::ios::end);
        out.put('\x7f');
    }
    ASSERT_EQ(testsupport::runAndWait(tool), 0);
    std::filesystem::copy_file(listed, tool, std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(testsupport::killedAtExec(testsupport::runAndWait(tool)));
    ASSERT_TRUE(channel.waitForNotifications(1)) << log.dump();
    const auto threat = channel.notifications()[0].body.at("data").at("detailed_description").at(3).at("data");
    EXPECT_EQ(utf8ToUtf16(threat.at("path").as_string()), testsupport::devicePathOf(tool));
    EXPECT_EQ(threat.at("content_hash").as_string(), hexOf(testsupport::digestOf(listed)));
    core.stopMainLoop();
}

} // namespace
