// Running processes over a process table of the test's making, process identifiers, volume
// encryption and the machine SID.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>

#include "Communicator/ComputerInfo.h"
#include "platform/testsupport/FakeHost.h"
#include "Communicator/testsupport/InventoryTesting.h"
#include "platform/testsupport/TestRoot.h"
#include "port/testsupport/LogCapture.h"
#include "windows.h"
#include "host/machine.h"

using tavrin::ComputerInfo;
using tavrin::LogLevel;
using tavrin::ProcessSampling;
using testsupport::FakeProcTable;
using testsupport::TestRoot;

namespace {

constexpr uint64_t kSecond = 10000000; // 100 ns units

// A clock that stands still until the test moves it.
struct FakeClock {
    uint64_t now = 5 * kSecond;
};

ProcessSampling sampling(FakeClock& clock, std::function<void()> between, uint32_t processors = 4) {
    ProcessSampling s;
    s.now = [&clock] { return clock.now; };
    s.betweenSamples = std::move(between);
    s.processors = processors;
    return s;
}

// The listed processes by pid.
std::map<uint32_t, web::json::value> byPid(const web::json::value& list) {
    std::map<uint32_t, web::json::value> out;
    for (auto& p : list.as_array()) out[static_cast<uint32_t>(p.at("pid").as_integer())] = p;
    return out;
}

} // namespace

TEST(ProcessList, OverAProcessTableOfTheTestsMaking) {
    TestRoot root;
    FakeProcTable procs(root, 1700000000);
    FakeProcTable::Process system{.pid = 4, .comm = "kthreadd", .exe = "/usr/sbin/init"};
    FakeProcTable::Process editor{.pid = 5000001, .comm = "editor", .exe = "/usr/bin/editor", .utime = 300,
                                  .stime = 100, .starttime = 500, .dataKiB = 3072, .stackKiB = 1024};
    FakeProcTable::Process noImage{.pid = 5000002, .comm = "zombie-ish"};
    FakeProcTable::Process odd{.pid = 5000003, .comm = "odd) (name", .exe = "/opt/odd) (name", .utime = 1000,
                               .stime = 1000, .starttime = 800};
    FakeProcTable::Process deleted{.pid = 5000004, .comm = "server", .exe = "/usr/lib/app/server (deleted)"};
    FakeProcTable::Process replaced{.pid = 5000005, .comm = "short", .exe = "/usr/bin/short", .starttime = 900};
    FakeProcTable::Process ending{.pid = 5000006, .comm = "ending", .exe = "/usr/bin/ending"};
    for (auto* p : {&system, &editor, &noImage, &odd, &deleted, &replaced, &ending}) procs.add(*p);

    FakeClock clock;
    testsupport::LogCapture log;
    web::json::value list = ComputerInfo::listProcesses(sampling(clock, [&] {
        // One second passes: the odd one keeps one core of four busy (100 ticks), one process is
        // replaced by another with its id, one ends.
        clock.now += kSecond;
        procs.setTimes(odd, 1000 + 60, 1000 + 40);
        FakeProcTable::Process successor = replaced;
        successor.starttime = 5000;
        procs.add(successor);
        procs.remove(ending.pid);
    }));

    auto listed = byPid(list);
    std::vector<uint32_t> pids;
    for (auto& [pid, p] : listed) pids.push_back(pid);
    // Not the idle process (0) nor 4; not the one without an image; not the replaced or ended ones.
    EXPECT_EQ(pids, (std::vector<uint32_t>{5000001, 5000003, 5000004})) << list.serialize();
    EXPECT_EQ(log.count(LogLevel::Warn, L"Skipping process 5000002", "ComputerInfo"), 1u) << log.dump();

    EXPECT_EQ(listed[5000001].serialize(),
              R"({"cpu_usage":0,"executable_path":"\\Device\\HarddiskVolume2\\usr\\bin\\editor","memory_usage":4,)"
              R"("pid":5000001,"process_name":"editor","start_time":"2023-11-14T22:13:25.000+00:00"})");
    EXPECT_EQ(testsupport::member(listed[5000003], "process_name"), "odd) (name");
    EXPECT_EQ(listed[5000003].at("cpu_usage").as_integer(), 25);
    EXPECT_EQ(testsupport::member(listed[5000003], "start_time"), "2023-11-14T22:13:28.000+00:00");
    EXPECT_EQ(testsupport::member(listed[5000004], "executable_path"), "\\Device\\HarddiskVolume2\\usr\\lib\\app\\server");
    EXPECT_EQ(testsupport::member(listed[5000004], "process_name"), "server");
}

TEST(ProcessList, CpuUseOverTheInterval) {
    struct Case {
        const char* what;
        uint64_t ticks;    // CPU time used between the samples (1/100 s)
        uint64_t interval; // 100 ns units
        uint32_t processors;
        int percent;
    };
    const Case cases[] = {
        {"one busy core of four", 100, kSecond, 4, 25},
        {"idle", 0, kSecond, 4, 0},
        {"two cores of eight for two seconds", 400, 2 * kSecond, 8, 25},
        {"more than the machine has", 900, kSecond, 4, 100},
        {"an interval of nothing", 100, 0, 4, 0},
        {"a third, truncated", 100, 3 * kSecond, 1, 33},
    };
    for (const Case& c : cases) {
        TestRoot root;
        FakeProcTable procs(root);
        FakeProcTable::Process busy{.pid = 5000010, .comm = "busy", .exe = "/usr/bin/busy"};
        procs.add(busy);
        FakeClock clock;
        auto list = ComputerInfo::listProcesses(sampling(
            clock,
            [&] {
                clock.now += c.interval;
                procs.setTimes(busy, c.ticks / 2, c.ticks - c.ticks / 2);
            },
            c.processors));
        ASSERT_EQ(list.size(), 1u) << c.what;
        EXPECT_EQ(list.at(0).at("cpu_usage").as_integer(), c.percent) << c.what;
    }
}

TEST(ProcessList, ManyProcesses) {
    TestRoot root;
    FakeProcTable procs(root);
    constexpr uint32_t kCount = 5000;
    for (uint32_t i = 0; i < kCount; ++i)
        procs.add({.pid = 5100000 + i, .comm = "worker", .exe = "/usr/bin/worker", .starttime = 100 + i});

    std::vector<DWORD> ids = ComputerInfo::countProcesses();

    ASSERT_EQ(ids.size(), kCount + 1); // and the idle process
    EXPECT_EQ(ids.front(), 0u);
    EXPECT_EQ(ids.back(), 5100000u + kCount - 1);

    FakeClock clock;
    auto list = ComputerInfo::listProcesses(sampling(clock, [&] { clock.now += kSecond; }));
    EXPECT_EQ(list.size(), kCount);
}

TEST(ProcessList, ThisProcessOnTheRealTable) {
    TestRoot root;
    ProcessSampling quick;
    quick.betweenSamples = [] {};
    auto listed = byPid(ComputerInfo::listProcesses(quick));
    auto self = listed.find(static_cast<uint32_t>(::getpid()));
    ASSERT_NE(self, listed.end());
    EXPECT_EQ(testsupport::member(self->second, "process_name"), "communicator_tests");
    EXPECT_EQ(testsupport::member(self->second, "executable_path").rfind("\\Device\\HarddiskVolume", 0), 0u);
    EXPECT_EQ(tavrin::ProcessorCount(), [] {
        SYSTEM_INFO s{};
        GetSystemInfo(&s);
        return s.dwNumberOfProcessors;
    }());
}

TEST(VolumeEncryption, EveryFixedVolumeMustBeProtected) {
    const char* fixedOne = "[ROOT\\CIMV2:Win32_Volume]\nDeviceID = string:\\\\?\\Volume{1}\\\nDriveType = uint32:3\n"
                           "FileSystem = string:NTFS\nCapacity = uint64:500000000000\n";
    const char* fixedTwo = "[ROOT\\CIMV2:Win32_Volume]\nDeviceID = string:\\\\?\\Volume{2}\\\nDriveType = uint32:3\n"
                           "FileSystem = string:NTFS\nCapacity = uint64:200000000000\n";
    const char* small = "[ROOT\\CIMV2:Win32_Volume]\nDeviceID = string:\\\\?\\Volume{3}\\\nDriveType = uint32:3\n"
                        "FileSystem = string:FAT32\nCapacity = uint64:536870912\n";
    auto encryptable = [](int volume, int status) {
        return "[ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption:Win32_EncryptableVolume]\nDeviceID = "
               "string:\\\\?\\Volume{" +
               std::to_string(volume) + "}\\\nProtectionStatus = uint32:" + std::to_string(status) + "\n";
    };
    const std::string noEncryptable = "[ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption:Win32_EncryptableVolume]\n@none\n";
    const std::string noVolumes = "[ROOT\\CIMV2:Win32_Volume]\n@none\n";
    struct Case {
        const char* what;
        std::string fixture;
        bool answer;
    };
    const Case cases[] = {
        {"two fixed volumes, one protected", fixedOne + std::string(fixedTwo) + encryptable(1, 1) + encryptable(2, 0), false},
        {"both protected", fixedOne + std::string(fixedTwo) + encryptable(1, 1) + encryptable(2, 1), true},
        {"no fixed volume", noVolumes + noEncryptable, true},
        {"a protected small volume that is not listed, the rest protected",
         fixedOne + std::string(small) + encryptable(1, 1) + encryptable(3, 1), true},
        {"a protected small volume that is not listed, the rest not",
         fixedOne + std::string(small) + encryptable(1, 0) + encryptable(3, 1), false},
    };
    for (const Case& c : cases) {
        TestRoot root;
        root.writeFile("wmi/fixture.ini", c.fixture);
        testsupport::LogCapture log;
        EXPECT_EQ(ComputerInfo::isSystemDriveBitLocked(), c.answer) << c.what;
        EXPECT_EQ(log.count(LogLevel::Warn), 0u) << c.what << "\n" << log.dump();
    }

    // A Windows without the encryption namespace answers false, with a warning.
    TestRoot root;
    root.writeFile("wmi/fixture.ini", fixedOne);
    platform::writeSetting("wmi", "EncryptionNamespace", "0");
    testsupport::LogCapture log;
    EXPECT_FALSE(ComputerInfo::isSystemDriveBitLocked());
    EXPECT_EQ(log.count(LogLevel::Warn, L"isSystemDriveBitLocked failed; what = loc->ConnectServer() failed", "ComputerInfo"),
              1u)
        << log.dump();
}

TEST(MachineSid, EmptyOutsideADomain) {
    TestRoot root;
    platform::writeSetting("os", "ComputerName", "BOX7");
    testsupport::LogCapture log;
    EXPECT_EQ(ComputerInfo::getMachineSid(), L"");
    EXPECT_EQ(log.count(LogLevel::Warn), 0u) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Trace, L"Machine sid is ", "ComputerInfo"), 1u) << log.dump();
}
