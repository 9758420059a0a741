// The agent program Corvane.exe as the service "TavrinAgent" of a machine made by machine_setup,
// talking to the stand-in management server and, where a test loads it, the real driver in the
// kernel host.
#include <gtest/gtest.h>

#include "platform/testsupport/Eventually.h"
#include "platform/testsupport/PrivateFilesystem.h"
#include "port/registry/RegKey.h"
#include "port/errors/ScopeGuard.h"
#include "port/strings/Strings.h"
#include "agent/testsupport/AgentServiceDriver.h"
#include "tools/mgmt-server/Signing.h"
#include "host/machine.h"
#include "windows.h"

namespace {

using mgmtserver::MgmtServer;
using testsupport::killedAtExec;
using testsupport::runAndWait;
using testsupport::uniqueTrue;
using web::json::value;

class AgentService : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::make_unique<testsupport::MachineRoot>();
        root->logAsText();
        server = std::make_unique<MgmtServer>();
        testsupport::serveAgent(*server);
        agent = std::make_unique<testsupport::AgentServiceDriver>(*root);
    }

    void TearDown() override {
        agent.reset(); // stops an agent a failed test left running
        server.reset();
        root.reset();
    }

    // Everything the agent has logged in this machine.
    std::string agentLog() const { return root->agentLog(); }

    std::unique_ptr<testsupport::MachineRoot> root;
    std::unique_ptr<MgmtServer> server;
    std::unique_ptr<testsupport::AgentServiceDriver> agent;
};

TEST_F(AgentService, StartsRegistersAndStopsThroughTheServiceManager) {
    SKIP_UNLESS_ROOT("the agent service runs as LocalSystem, whose run folder only root may give it");
    ASSERT_NE(agent->start(), 0);
    ASSERT_GE(server->waitFor(mgmtserver::kKeepAliveRoute, 2).size(), 2u) << agentLog();
    EXPECT_EQ(server->registrations(), 1u);
    ASSERT_NO_FATAL_FAILURE(agent->stop());
}

TEST_F(AgentService, TheNamedStopEventStopsTheService) {
    SKIP_UNLESS_ROOT("the agent service runs as LocalSystem, whose run folder only root may give it");
    ASSERT_NE(agent->start(), 0);
    ASSERT_GE(server->waitFor(mgmtserver::kKeepAliveRoute, 1).size(), 1u) << agentLog();
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\StopCorvaneEvent");
    ASSERT_NE(event, nullptr) << GetLastError();
    ASSERT_TRUE(SetEvent(event));
    CloseHandle(event);
    agent->expectStopped();
}

TEST_F(AgentService, AListedProgramCannotRunAndTheServerReceivesTheThreat) {
    SKIP_UNLESS_ROOT("fanotify permission events");
    // A folder watch marks the whole filesystem holding the folder: the scratch folder gets its own.
    const std::string scratch = root->driveC() + "/scratch";
    testsupport::PrivateFilesystem filesystem{scratch};
    const std::string listed = uniqueTrue(scratch + "/listed.exe");
    const std::string unlisted = uniqueTrue(scratch + "/unlisted.exe");
    server->addAsset("bl-1", "blacklist",
                     mgmtserver::hashListAsset({mgmtserver::sha1Hex(testsupport::readFile(listed))}));
    ASSERT_TRUE(platform::writeSetting("kernel", "watch", "folder:" + scratch));
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    ScopeGuard unload(ScopeGuard::When::Always, [] { FilterUnload(L"TavrinMonitor"); });

    ASSERT_NE(agent->start(), 0);
    ASSERT_EQ(server->waitFor("/assets/*", 1).size(), 1u) << agentLog();
    // The list reaches the driver once the agent has applied the downloaded asset.
    ASSERT_TRUE(testsupport::eventually([&] { return killedAtExec(runAndWait(listed)); })) << agentLog();
    EXPECT_EQ(runAndWait(unlisted), 0);

    const auto threats = server->waitFor(testsupport::kThreatRoute, 1);
    ASSERT_GE(threats.size(), 1u) << agentLog();
    const value threat = threats[0].json();
    EXPECT_EQ(threat.at("data").at("classifier_name").as_string(), "PREEMPTIVE");
    EXPECT_EQ(utf8ToUtf16(threat.at("data").at("detailed_description").at(3).at("data").at("path").as_string()),
              testsupport::devicePathOf(listed));
    ASSERT_NO_FATAL_FAILURE(agent->stop());

    // The stored list is applied at the next start, before the server can be reached: the driver
    // is loaded anew without the list it was given and without the saved file.
    server->stop();
    ASSERT_EQ(FilterUnload(L"TavrinMonitor"), 0);
    tavrin::RegKey key(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config");
    key.open(KEY_QUERY_VALUE);
    DeleteFileW(key.getStringValue(L"SavedHashesPath").c_str());
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    ASSERT_EQ(runAndWait(listed), 0);
    ASSERT_NE(agent->start(), 0);
    EXPECT_TRUE(killedAtExec(runAndWait(listed))) << agentLog();
    EXPECT_EQ(runAndWait(unlisted), 0);
    ASSERT_NO_FATAL_FAILURE(agent->stop());
}

} // namespace
