// What another account can do to the agent by what it runs: Corvane.exe as the service
// "TavrinAgent" of a machine made by machine_setup, the stand-in management server, the driver in
// the kernel host watching a scratch filesystem of the test's own in which the account "nobody" may
// write and run programs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "agent/testsupport/AgentServiceDriver.h"
#include "platform/testsupport/Eventually.h"
#include "platform/testsupport/PrivateFilesystem.h"
#include "port/strings/Strings.h"
#include "tools/mgmt-server/Signing.h"
#include "host/machine.h"
#include "windows.h"

namespace {

using mgmtserver::MgmtServer;
using testsupport::killedAtExec;
using testsupport::kThreatRoute;
using testsupport::runAndWait;
using testsupport::uniqueTrue;

class AnotherAccountsLoad : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT("fanotify permission events, the kernel host, another account");
        root = std::make_unique<testsupport::MachineRoot>();
        scratchFilesystem = std::make_unique<testsupport::PrivateFilesystem>(root->driveC() + "/scratch");
        scratch = scratchFilesystem->path();
        // Every account may write and run programs there (each removes only its own files).
        ::chmod(scratch.c_str(), 01777);
        server = std::make_unique<MgmtServer>();
        testsupport::serveAgent(*server);
        agent = std::make_unique<testsupport::AgentServiceDriver>(*root);
        root->logAsText();
        ASSERT_TRUE(platform::writeSetting("kernel", "watch", "folder:" + scratch));
    }

    void TearDown() override {
        attackers.clear();
        agent.reset();
        if (driverLoaded) FilterUnload(L"TavrinMonitor");
        server.reset();
        scratchFilesystem.reset();
        root.reset();
    }

    // The listed program served as the blocked list, the driver loaded and the agent started, until
    // the list has reached the driver (root's runs of the program are refused).
    void startWithListed(const std::string& listed) {
        server->addAsset("bl-1", "blacklist",
                         mgmtserver::hashListAsset({mgmtserver::sha1Hex(testsupport::readFile(listed))}));
        ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
        driverLoaded = true;
        ASSERT_NE(agent->start(), 0);
        ASSERT_TRUE(testsupport::eventually([&] { return killedAtExec(runAndWait(listed)); })) << root->agentLog();
    }

    // A shell script run by nobody.
    testsupport::ChildProcess& runAsNobody(const std::string& shell, const std::string& script) {
        testsupport::ChildProcess::Options options;
        options.captureOutput = false;
        options.user = testsupport::nobodyUid();
        options.group = testsupport::nobodyGid();
        attackers.push_back(std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{shell, "-c", script},
                                                                       options));
        return *attackers.back();
    }

    std::unique_ptr<testsupport::MachineRoot> root;
    std::unique_ptr<testsupport::PrivateFilesystem> scratchFilesystem;
    std::string scratch;
    std::unique_ptr<MgmtServer> server;
    std::unique_ptr<testsupport::AgentServiceDriver> agent;
    std::vector<std::unique_ptr<testsupport::ChildProcess>> attackers;
    bool driverLoaded = false;
};

// Three loops that run a listed program as fast as they can: each loop (one parent) makes one threat
// per window; every other refused exec is counted in the agent's log, none is lost and none is
// counted twice.
TEST_F(AnotherAccountsLoad, LoopsRunningAListedProgramBecomeOneThreatPerParentAndWindowWithTheRestCounted) {
    const std::string listed = uniqueTrue(scratch + "/listed.exe");
    ASSERT_NO_FATAL_FAILURE(startWithListed(listed));
    constexpr int kRuns = 400;
    std::vector<pid_t> loops;
    for (int i = 0; i < 3; ++i)
        loops.push_back(runAsNobody("/bin/sh", "i=0; while [ $i -lt " + std::to_string(kRuns) + " ]; do " + listed +
                                                   " 2>/dev/null; i=$((i+1)); done")
                            .pid());
    for (auto& loop : attackers) ASSERT_TRUE(loop->wait(std::chrono::seconds(120)).has_value());

    // Threats by the parent they name, and the repeats each parent's closed windows counted (a
    // window's line comes when it closes, five seconds after it opened).
    const std::string path = utf16ToUtf8(testsupport::devicePathOf(listed));
    const std::regex counted("Blocked ([0-9]+) more executions of " + std::regex_replace(path, std::regex(R"(\\)"), R"(\\)") +
                             " from parent process ([0-9]+) within 5000 ms: reported as one threat");
    std::map<pid_t, size_t> threats, repeats;
    const auto tally = [&] {
        threats.clear();
        repeats.clear();
        for (const auto& request : server->requests(kThreatRoute)) {
            const web::json::value threat = request.json();
            threats[static_cast<pid_t>(
                threat.at("data").at("detailed_description").at(0).at("data").at("pid").as_integer())]++;
        }
        const std::string log = root->agentLog();
        for (std::sregex_iterator m(log.begin(), log.end(), counted), end; m != end; ++m)
            repeats[static_cast<pid_t>(std::stoul((*m)[2]))] += std::stoul((*m)[1]);
        for (pid_t loop : loops)
            if (threats[loop] + repeats[loop] != kRuns) return false;
        return true;
    };
    ASSERT_TRUE(testsupport::eventually(tally)) << root->agentLog();
    for (pid_t loop : loops) {
        EXPECT_GE(threats[loop], 1u) << loop;
        // A loop of a few hundred runs lasts a few windows at most.
        EXPECT_LE(threats[loop], 10u) << loop;
    }
    ASSERT_NO_FATAL_FAILURE(agent->stop());
}

// The account's shell runs from a huge file (sparse, 4 GiB) that it touches all the time, so that the
// parent's image of every threat is read anew, while it runs a listed program in a loop: the agent's
// stop is not held by that (the service manager sees it stopped within 20 s).
TEST_F(AnotherAccountsLoad, AStopIsPromptWhileTheParentsImageIsHugeAndChanging) {
    const std::string listed = uniqueTrue(scratch + "/listed.exe");
    ASSERT_NO_FATAL_FAILURE(startWithListed(listed));
    const std::string shell = scratch + "/huge-sh";
    ASSERT_TRUE(runAsNobody("/bin/sh", "cp /bin/sh " + shell + " && truncate -s 4G " + shell)
                    .wait(std::chrono::seconds(60))
                    .has_value());
    ASSERT_TRUE(std::filesystem::exists(shell));
    const size_t before = server->requests(kThreatRoute).size();
    runAsNobody(shell, "while :; do " + listed + " 2>/dev/null; done");
    runAsNobody("/bin/sh", "while :; do touch " + shell + "; sleep 0.3; done");
    // The attack goes on for a while: threats are made (and their parent read) meanwhile.
    ASSERT_TRUE(testsupport::eventually([&] { return server->requests(kThreatRoute).size() > before; }))
        << root->agentLog();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_NO_FATAL_FAILURE(agent->stop()) << root->agentLog();
}

} // namespace
