// The agent program Corvane.exe as the service "TavrinAgent" of a machine made by machine_setup,
// talking to the stand-in management server and, where a test loads it, the real driver in the
// kernel host.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/testsupport/PrivateFilesystem.h"
#include "platform/testsupport/Services.h"
#include "config/UserConfig.h"
#include "port/registry/RegKey.h"
#include "port/errors/ScopeGuard.h"
#include "port/strings/Strings.h"
#include "agent/testsupport/AgentTesting.h"
#include "tools/mgmt-server/MgmtServer.h"
#include "tools/mgmt-server/Signing.h"
#include "host/machine.h"
#include "windows.h"

namespace {

using testsupport::MachineRoot;
using mgmtserver::MgmtServer;
using testsupport::ScHandle;
using web::json::value;

const std::string kThreatRoute = "/notification/threat";

// Starts the program and waits for it; its wait status.
int run(const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
        execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        _exit(126);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

// A copy of /bin/true with bytes of its own, so that no other program has its digest.
std::string uniqueTrue(const std::string& path) {
    std::string content = testsupport::readFile("/bin/true");
    content += "unique:" + path;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), 0755);
    return path;
}

bool killedAtExec(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

class AgentService : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::make_unique<MachineRoot>();
        root->logAsText();
        server = std::make_unique<MgmtServer>();
        server->setConfiguration(value::parse(R"({"keepAliveInterval":1})"));
        tavrin::Structs::UserConfig user;
        user.mgmtServer = utf8ToUtf16(server->url());
        user.save();
    }

    void TearDown() override {
        // An agent a failed test left running is stopped, and ended when it does not stop.
        if (manager && service) {
            SERVICE_STATUS_PROCESS status = testsupport::waitForServiceState(service->h, SERVICE_STOPPED,
                                                                             std::chrono::milliseconds(0));
            if (status.dwCurrentState != SERVICE_STOPPED) {
                SERVICE_STATUS plain{};
                ControlService(service->h, SERVICE_CONTROL_STOP, &plain);
                status = testsupport::waitForServiceState(service->h, SERVICE_STOPPED);
                if (status.dwCurrentState != SERVICE_STOPPED && status.dwProcessId != 0)
                    ::kill(static_cast<pid_t>(status.dwProcessId), SIGKILL);
            }
        }
        service.reset();
        manager.reset();
        server.reset();
        root.reset();
    }

    void startAgent() {
        if (!manager) manager = std::make_unique<ScHandle>(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        ASSERT_NE(manager->h, nullptr) << GetLastError();
        if (!service) service = std::make_unique<ScHandle>(OpenServiceW(manager->h, L"TavrinAgent", SERVICE_ALL_ACCESS));
        ASSERT_NE(service->h, nullptr) << GetLastError();
        ASSERT_TRUE(StartServiceW(service->h, 0, nullptr)) << GetLastError();
        const SERVICE_STATUS_PROCESS status = testsupport::waitForServiceState(service->h, SERVICE_RUNNING);
        ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << agentLog();
    }

    // Asks the service manager to stop the agent and waits until it reports stopped.
    void stopAgent() {
        SERVICE_STATUS status{};
        ASSERT_TRUE(ControlService(service->h, SERVICE_CONTROL_STOP, &status)) << GetLastError();
        expectStopped();
    }

    void expectStopped() {
        const SERVICE_STATUS_PROCESS status = testsupport::waitForServiceState(service->h, SERVICE_STOPPED);
        EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << agentLog();
        EXPECT_EQ(status.dwWin32ExitCode, 0u);
    }

    // Everything the agent has logged in this machine.
    std::string agentLog() const { return root->agentLog(); }

    std::unique_ptr<MachineRoot> root;
    std::unique_ptr<MgmtServer> server;
    std::unique_ptr<ScHandle> manager;
    std::unique_ptr<ScHandle> service;
};

TEST_F(AgentService, StartsRegistersAndStopsThroughTheServiceManager) {
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_GE(server->waitFor(mgmtserver::kKeepAliveRoute, 2).size(), 2u) << agentLog();
    EXPECT_EQ(server->registrations(), 1u);
    ASSERT_NO_FATAL_FAILURE(stopAgent());
}

TEST_F(AgentService, TheNamedStopEventStopsTheService) {
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_GE(server->waitFor(mgmtserver::kKeepAliveRoute, 1).size(), 1u) << agentLog();
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\StopCorvaneEvent");
    ASSERT_NE(event, nullptr) << GetLastError();
    ASSERT_TRUE(SetEvent(event));
    CloseHandle(event);
    expectStopped();
}

TEST_F(AgentService, AListedProgramCannotRunAndTheServerReceivesTheThreat) {
    if (!testsupport::isRoot()) GTEST_SKIP() << "fanotify permission events need root";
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

    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_EQ(server->waitFor("/assets/*", 1).size(), 1u) << agentLog();
    // The list reaches the driver once the agent has applied the downloaded asset.
    ASSERT_TRUE(testsupport::eventually([&] { return killedAtExec(run(listed)); })) << agentLog();
    EXPECT_EQ(run(unlisted), 0);

    const auto threats = server->waitFor(kThreatRoute, 1);
    ASSERT_GE(threats.size(), 1u) << agentLog();
    const value threat = threats[0].json();
    EXPECT_EQ(threat.at("data").at("classifier_name").as_string(), "PREEMPTIVE");
    EXPECT_EQ(utf8ToUtf16(threat.at("data").at("detailed_description").at(3).at("data").at("path").as_string()),
              testsupport::devicePathOf(listed));
    ASSERT_NO_FATAL_FAILURE(stopAgent());

    // The stored list is applied at the next start, before the server can be reached: the driver
    // is loaded anew without the list it was given and without the saved file.
    server->stop();
    ASSERT_EQ(FilterUnload(L"TavrinMonitor"), 0);
    tavrin::RegKey key(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config");
    key.open(KEY_QUERY_VALUE);
    DeleteFileW(key.getStringValue(L"SavedHashesPath").c_str());
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    ASSERT_EQ(run(listed), 0);
    ASSERT_NO_FATAL_FAILURE(startAgent());
    EXPECT_TRUE(killedAtExec(run(listed))) << agentLog();
    EXPECT_EQ(run(unlisted), 0);
    ASSERT_NO_FATAL_FAILURE(stopAgent());
}

} // namespace
