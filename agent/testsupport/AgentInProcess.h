// Test equipment for tests that run an Agent object in the test process: the process-wide objects
// the agent program makes before its main, and a fixture with a machine root and the stand-in
// management server serving the agent.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/Agent.h"
#include "agent/WinsockSession.h"
#include "agent/testsupport/AgentServiceDriver.h"
#include "agent/testsupport/AgentTesting.h"
#include "config/AgentUid.h"
#include "config/RSAPublicKey.h"
#include "tools/mgmt-server/MgmtServer.h"

namespace testsupport {

// The process-wide objects the agent program makes before main, with Winsock started as its main does.
struct AgentProcess {
    static std::wstring assetsFolder(tavrin::AgentParamsHolder& configuration) {
        auto params = configuration.read();
        std::wstring base = params->installationConfig.baseDir.expanded();
        if (!base.empty() && base.back() != L'\\') base += L'\\';
        return base + L"assets";
    }
    struct Winsock {
        Winsock() { tavrin::startWinsock(); }
        ~Winsock() { tavrin::stopWinsock(); }
    } winsock;
    tavrin::AgentUid uid;
    tavrin::AgentParamsHolder configuration;
    tavrin::AssetManager assets{tavrin::crypto::RSAPublicKey(), assetsFolder(configuration)};
};

class AgentInProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::make_unique<MachineRoot>();
        server = std::make_unique<mgmtserver::MgmtServer>();
        serveAgent(*server);
        process = std::make_unique<AgentProcess>();
    }
    void TearDown() override {
        process.reset();
        server.reset();
        root.reset();
    }

    // Registration, keep-alives, the message loop and inventory passes at test speed; no process
    // listed to the scan.
    static tavrin::Agent::Options quickOptions() {
        tavrin::Agent::Options options;
        options.communicator.registrationInterval = std::chrono::milliseconds(50);
        options.communicator.keepAliveSecond = std::chrono::milliseconds(20);
        options.core.loop = {20, 20};
        options.core.mitigator.listProcesses = [] { return std::vector<DWORD>{}; };
        options.inventorySecondMs = 10;
        return options;
    }

    std::unique_ptr<MachineRoot> root;
    std::unique_ptr<mgmtserver::MgmtServer> server;
    std::unique_ptr<AgentProcess> process;
};

} // namespace testsupport
