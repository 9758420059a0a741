// The inventories of the machine these tests run on.
#include <gtest/gtest.h>

#include "Communicator/ComputerInfo.h"
#include "Communicator/SoftwareInventory.h"
#include "Communicator/testsupport/InventoryTesting.h"
#include "platform/testsupport/TestRoot.h"
#include "port/testsupport/LogCapture.h"

using tavrin::LogLevel;
using testsupport::TestRoot;

TEST(RealMachine, InventoriesOfThisMachine) {
    // The root, the socket session and the log capture are made before ComputerInfo, so every line
    // logged while it reads the machine is counted.
    TestRoot root;
    testsupport::WinsockSession winsock;
    testsupport::LogCapture log;
    tavrin::ComputerInfo computer;
    const web::json::value network = computer.network.toJson();
    const web::json::value hardware = computer.hardware.toJson();
    const web::json::value os = computer.os.toJson();
    // The computer name is read back after a serialize and parse round trip, so it must survive
    // serialization as well as be present.
    EXPECT_FALSE(web::json::value::parse(network.serialize()).at("computer_name").as_string().empty());
    EXPECT_GT(hardware.at("total_memory").as_integer(), 0);
    EXPECT_GE(hardware.at("core_count").as_integer(), 1);
    EXPECT_FALSE(testsupport::member(os, "os_name").empty());
    // Only the workstation query fails here (no domain).
    EXPECT_EQ(log.count(LogLevel::Error), 1u) << log.dump();
    // A second NetworkInfo read from the same machine gives the same checksum.
    EXPECT_EQ(computer.network.crc(), tavrin::NetworkInfo().crc());

    // The limit is far above any plausible package count, so no entry is left out of the search.
    tavrin::SoftwareInventory software(1000000);
    bool found = false;
    // The || keeps found true once the library's package has been seen, while the loop still walks
    // every application.
    for (auto& app : software.applications()) found = found || app.name == L"libcpprest2.10";
    EXPECT_TRUE(found) << "the JSON library the agent is built with is an installed package";
    EXPECT_FALSE(software.toJson().serialize().empty());
}
