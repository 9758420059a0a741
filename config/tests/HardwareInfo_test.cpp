// The hardware summary: machine type, memory, processors and model.
#include <gtest/gtest.h>

#include <string>

#include "platform/testsupport/FakeHost.h"
#include "platform/testsupport/TestRoot.h"
#include "config/HardwareInfo.h"
#include "port/testsupport/LogCapture.h"
#include "windows.h"
#include "host/machine.h"

using tavrin::HardwareInfo;
using tavrin::LogLevel;
using testsupport::FakeSysTree;
using testsupport::TestRoot;

namespace {
using Attributes = std::vector<std::pair<std::string, std::string>>;

// A string member of the summary's JSON.
std::string member(const web::json::value& json, const char* name) {
    // Yields "<absent>" when the member is missing or not a string, so a bad summary fails the
    // comparison with a readable value instead of throwing from at().
    return json.has_field(name) && json.at(name).is_string() ? json.at(name).as_string() : std::string("<absent>");
}
} // namespace

// A battery that counts makes the machine a laptop under either product type. Otherwise product
// type "1" gives desktop and "3" gives server. A battery with unknown status, or one scoped to a
// device, does not count.
TEST(HardwareInfo, MachineTypeByBatteryAndEdition) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Attributes>> supplies;
        const char* workstation;
        const char* server;
    };
    const Case cases[] = {
        {"no battery", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, "desktop", "server"},
        {"charging battery", {{"BAT0", {{"type", "Battery"}, {"capacity", "90"}, {"status", "Charging"}}}}, "laptop", "laptop"},
        {"low battery", {{"BAT0", {{"type", "Battery"}, {"capacity", "12"}, {"status", "Discharging"}}}}, "laptop", "laptop"},
        {"unknown battery status", {{"BAT0", {{"type", "Battery"}, {"status", "Unknown"}}}}, "desktop", "server"},
        {"only a device's battery",
         {{"hid-mouse-battery", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "60"}}}}, "desktop", "server"},
    };
    for (const Case& c : cases) {
        // Every supply set is tried under both product types.
        for (const char* productType : {"1", "3"}) {
            // A new root per run keeps power supplies and settings from an earlier run out of the
            // next one.
            TestRoot root;
            FakeSysTree sys(root);
            for (auto& [name, attributes] : c.supplies) sys.powerSupply(name, attributes);
            platform::writeSetting("os", "ProductType", productType);
            HardwareInfo hardware;
            hardware.collect();
            EXPECT_EQ(member(hardware.toJson(), "machine_type"),
                      std::string(productType[0] == '1' ? c.workstation : c.server))
                << c.what << ", product type " << productType;
        }
    }
}

TEST(HardwareInfo, MemoryProcessorsAndModel) {
    TestRoot root;
    FakeSysTree sys(root);
    // Four online CPUs, all in package 0; cpu/2 puts CPUs 0 and 1 on core 0 and CPUs 2 and 3 on
    // core 1. Both counts are still expected to be 4.
    sys.onlineCpus("0-3");
    for (int cpu = 0; cpu < 4; ++cpu) {
        sys.file("devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/physical_package_id", "0");
        sys.file("devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/core_id", std::to_string(cpu / 2));
    }
    // 8 << 30 bytes is 8589934592, reported as total_memory 8192, that is, in MiB.
    platform::writeSetting("os", "TotalPhysicalMemory", std::to_string(8ull << 30));
    root.writeFile("wmi/fixture.ini", "[ROOT\\CIMV2:Win32_ComputerSystem]\nManufacturer = string:Lenovo\n"
                                      "Model = string:20XW0026GE\n");
    HardwareInfo hardware;
    hardware.collect();
    web::json::value json = hardware.toJson();
    EXPECT_EQ(json.at("total_memory").as_integer(), 8192);
    // Manufacturer and model are joined with " - ".
    EXPECT_EQ(member(json, "model_name"), "Lenovo - 20XW0026GE");
    EXPECT_EQ(json.at("core_count").as_integer(), 4);
    EXPECT_EQ(json.at("cpu_count").as_integer(), 4);

    // The processor's brand text, without the blanks that may lead it.
    const std::string brand = member(json, "cpu_id");
    EXPECT_FALSE(brand.empty());
    EXPECT_NE(brand.front(), ' ');
}

TEST(HardwareInfo, AComputerSystemWithoutTextIsUnknown) {
    TestRoot root;
    // A null Manufacturer fails that property read, so the model falls back to "Unknown" with one
    // warning.
    root.writeFile("wmi/fixture.ini", "[ROOT\\CIMV2:Win32_ComputerSystem]\nManufacturer = null\nModel = string:X1\n");
    testsupport::LogCapture log;
    HardwareInfo hardware;
    hardware.collect();
    EXPECT_EQ(hardware.modelName, L"Unknown");
    EXPECT_EQ(log.count(LogLevel::Warn, L"clsObj->Get(\"Manufacturer\") failed", "HardwareInfo"), 1u) << log.dump();

    TestRoot empty;
    // The same object collects again under a new root whose section holds no object. The
    // enumerator then fails, the model is again "Unknown", and the log, which is not reset, gains
    // exactly one such warning.
    empty.writeFile("wmi/fixture.ini", "[ROOT\\CIMV2:Win32_ComputerSystem]\n@none\n");
    hardware.collect();
    EXPECT_EQ(hardware.modelName, L"Unknown");
    EXPECT_EQ(log.count(LogLevel::Warn, L"enumerator->Next() failed", "HardwareInfo"), 1u) << log.dump();
}
