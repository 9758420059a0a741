// Test equipment: the fixture of the communicator's tests (header only: the helper programs that
// link communicator_testsupport do not link the test framework).
#pragma once

#include <gtest/gtest.h>

#include "Communicator/testsupport/CommunicatorTesting.h"
#include "platform/testsupport/Eventually.h"
#include "tools/mgmt-server/MgmtServer.h"

namespace testsupport {

// A machine, the stand-in server, the agent's documents and a communicator on them. Members go away
// in the reverse order: the communicator first, the machine root last.
class CommunicatorTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the communicator with the documents' CommunicatorConfig section (after `change` was
    // applied to the configuration).
    tavrin::Communicator& make(tavrin::Communicator::Options options = quickOptions(),
                               const std::function<void(tavrin::Structs::AgentParams&)>& change = {});
    // Starts it and waits until its first keep-alive was answered (then, with a long keep-alive
    // interval, only the test's own requests follow).
    void startAndSettle();

    std::unique_ptr<AgentMachine> machine;
    std::unique_ptr<mgmtserver::MgmtServer> server;
    std::unique_ptr<AgentDocuments> documents;
    std::unique_ptr<tavrin::Communicator> communicator;
};

inline void CommunicatorTest::SetUp() {
    machine = std::make_unique<AgentMachine>();
    server = std::make_unique<mgmtserver::MgmtServer>();
    documents = std::make_unique<AgentDocuments>();
}

inline void CommunicatorTest::TearDown() {
    communicator.reset();
    documents.reset();
    server.reset();
    machine.reset();
}

inline tavrin::Communicator& CommunicatorTest::make(tavrin::Communicator::Options options,
                                             const std::function<void(tavrin::Structs::AgentParams&)>& change) {
    if (change) documents->configure(change);
    communicator = std::make_unique<tavrin::Communicator>(wide(server->url()), L"", documents->communicatorConfig(),
                                                          documents->configuration, documents->assets, kAgentUid,
                                                          std::move(options));
    return *communicator;
}

inline void CommunicatorTest::startAndSettle() {
    communicator->start();
    ASSERT_TRUE(eventually([&] {
        for (const auto& request : server->requests(mgmtserver::kKeepAliveRoute))
            if (request.status == 200) return true;
        return false;
    })) << "no keep-alive answered";
}

} // namespace testsupport
