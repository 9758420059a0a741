// The agent core with the driver loaded by FilterLoad into the kernel host, which watches a
// scratch folder: real programs started there reach the main loop.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "agent/AgentCore.h"
#include "port/errors/ScopeGuard.h"
#include "port/strings/Strings.h"
#include "port/testsupport/LogCapture.h"
#include "agent/testsupport/AgentTesting.h"
#include "platform/testsupport/ChildProcess.h"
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

// The parent's image is read by the agent through the parent itself: what another account may put
// at its path while the parent runs (a FIFO nobody writes to, a link to an endless device) is never
// opened and holds nothing up. The images of the created processes are never read (their digests
// are the driver's), so a file rewritten between two execs is judged and reported by its new
// content.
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
            // The digest of the file the shell runs; what lies at its name is never opened.
            EXPECT_EQ(graph[0].at("data").at("content_hash").as_string(), hexOf(testsupport::digestOf("/bin/sh")));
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

// A scratch filesystem watched by the kernel host, with the driver loaded and the agent core's main
// loop connected to it.
class WatchedScratch : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT("fanotify permission events");
        filesystem = std::make_unique<testsupport::PrivateFilesystem>(scratch);
        ASSERT_TRUE(platform::writeSetting("kernel", "watch", "folder:" + scratch));
        ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
        loaded = true;
        // The command line is waited for longer than the agent's own bound: a machine loaded by other tests
        // can keep a process from finishing its exec for more than that, and the node would (rightly) have
        // none; what these tests look at is whose arguments a node carries.
        AgentCore::Options options{{[] { return std::vector<DWORD>{}; }}, {20, 20}};
        options.events.programWait = std::chrono::seconds(5);
        core = std::make_unique<AgentCore>(channel, options);
        core->startMainLoop();
        ASSERT_TRUE(testsupport::eventually(testsupport::notificationsClientConnected)) << log.dump();
    }
    void TearDown() override {
        if (core) core->stopMainLoop();
        if (loaded) FilterUnload(L"TavrinMonitor");
    }

    // The graph whose process runs that program (its image node's path); empty when none came.
    std::vector<web::json::value> graphOf(const std::string& program) {
        std::vector<web::json::value> found;
        testsupport::eventually([&] {
            for (const auto& g : channel.graphs()) {
                const size_t image = g.size() == 6 ? 2 : 1;
                if (g.size() >= 5 && utf8ToUtf16(g[image].at("data").at("path").as_string()) ==
                                         testsupport::devicePathOf(program))
                    found = g;
            }
            return !found.empty();
        });
        return found;
    }

    MachineRoot root;
    LogCapture log;
    const std::string scratch = root.driveC() + "/scratch";
    std::unique_ptr<testsupport::PrivateFilesystem> filesystem;
    bool loaded = false;
    RecordingChannel channel;
    std::unique_ptr<AgentCore> core;
};

// A copy of a program with bytes of its own at the end (a digest no other program has).
std::string copyWithOwnBytes(const std::string& from, const std::string& to) {
    std::ofstream(to, std::ios::binary) << testsupport::readFile(from) << "own bytes of " << to;
    ::chmod(to.c_str(), 0755);
    return to;
}

// The agent reads a created process while its exec may still be under way: until the exec is
// over the process shows its creator's command line (a copy made by fork runs its creator's
// program, here this test program), and for a moment none. Every node carries its own program's
// arguments, or none at all, never another's; these programs keep running, so every one is read.
TEST_F(WatchedScratch, EveryProcessNodeCarriesItsOwnArguments) {
    struct Program {
        std::string name;
        std::string copyOf;
        std::vector<std::string> arguments;
        std::string expected; // "arguments" of its process node
    };
    std::vector<Program> programs;
    for (int i = 1; i <= 18; ++i)
        programs.push_back({"prog" + std::to_string(i) + ".exe", "/bin/sleep", {"2", "0.0" + std::to_string(i)},
                            "2 0.0" + std::to_string(i)});
    programs.push_back({"several.exe", "/bin/sleep", {"1", "1", "0.17"}, "1 1 0.17"});
    programs.push_back({"quiet.exe", "/usr/bin/yes", {}, ""}); // no arguments: writes until its pipe is full

    std::string script;
    for (const Program& p : programs) {
        script += copyWithOwnBytes(p.copyOf, scratch + "/" + p.name);
        for (const std::string& a : p.arguments) script += " " + a;
        script += " & ";
    }
    testsupport::ChildProcess shell({"/bin/sh", "-c", script + "wait"});
    ASSERT_TRUE(channel.waitForGraphs(programs.size())) << log.dump();
    for (const Program& p : programs) {
        SCOPED_TRACE(p.name);
        const auto graph = graphOf(scratch + "/" + p.name);
        ASSERT_FALSE(graph.empty());
        const web::json::value& process = graph[graph.size() == 6 ? 1 : 0];
        EXPECT_EQ(process.at("event_type").as_string(), "node.win.process");
        EXPECT_EQ(process.at("data").at("arguments").as_string(), p.expected);
        EXPECT_EQ(process.at("data").at("display_name").as_string(), p.name);
    }
}

// Another account runs a shell from the watched folder, unlinks the shell's file and puts another
// regular file under its name, then starts a program. The graph names the shell's running image by
// its own digest: not the digest of what now has its name.
TEST_F(WatchedScratch, TheParentsDigestIsThatOfTheFileItRunsNotOfTheFileNowAtItsName) {
    const std::string home = scratch + "/home";
    ASSERT_TRUE(std::filesystem::create_directory(home));
    const std::string shell = home + "/shell.exe";
    std::filesystem::copy_file("/bin/sh", shell);
    const std::string other = copyWithOwnBytes("/bin/true", home + "/other");
    const std::string child = testsupport::uniqueTrue(home + "/child.exe");
    for (const std::string& path : {home, shell, other, child})
        ASSERT_EQ(::chown(path.c_str(), testsupport::nobodyUid(), testsupport::nobodyGid()), 0) << path;

    testsupport::ChildProcess session(
        {shell, "-c", "rm -f " + shell + " && cp " + other + " " + shell + " && " + child + " && sleep 1"},
        {.user = testsupport::nobodyUid(), .group = testsupport::nobodyGid()});
    const auto ended = session.wait(std::chrono::seconds(20));
    ASSERT_TRUE(ended.has_value());
    ASSERT_EQ(*ended, 0) << session.readAll();
    ASSERT_EQ(testsupport::readFile(shell), testsupport::readFile(other)); // the name holds the other file now

    const auto graph = graphOf(child);
    ASSERT_EQ(graph.size(), 6u) << log.dump();
    EXPECT_EQ(utf8ToUtf16(graph[0].at("data").at("path").as_string()), testsupport::devicePathOf(shell));
    EXPECT_EQ(graph[0].at("data").at("content_hash").as_string(), hexOf(testsupport::digestOf("/bin/sh")));
    EXPECT_EQ(graph[3].at("data").at("executable_file_id"), graph[0].at("id"));
}

} // namespace
