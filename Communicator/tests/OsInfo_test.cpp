// The operating-system summary: version names, service pack, architecture and start time.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "Communicator/OsInfo.h"
#include "Communicator/testsupport/InventoryTesting.h"
#include "platform/testsupport/TestRoot.h"
#include "windows.h"
#include "host/machine.h"

using tavrin::OsInfo;
using testsupport::TestRoot;

TEST(OsInfo, VersionNames) {
    struct Case {
        uint32_t major, minor;
        bool server;
        const wchar_t* name;
    };
    // The unknown fallbacks append the major and minor numbers separated by ", ", for example 5.1
    // server and 11.0 workstation.
    const Case cases[] = {
        {10, 0, false, L"Windows 10"},          {10, 0, true, L"Windows Server 2016"},
        {6, 4, false, L"Windows 10 Beta"},      {6, 4, true, L"Windows Server 10 Beta"},
        {6, 3, false, L"Windows 8.1"},          {6, 3, true, L"Windows Server 2012 R2"},
        {6, 2, false, L"Windows 8"},            {6, 2, true, L"Windows Server 2012"},
        {6, 1, false, L"Windows 7"},            {6, 1, true, L"Windows Server 2008 R2"},
        {6, 0, false, L"Windows Vista"},        {6, 0, true, L"Windows Server 2008"},
        {5, 2, false, L"Windows XP 64bit"},     {5, 2, true, L"Windows Server 2003"},
        {5, 1, false, L"Windows XP"},           {5, 1, true, L"Unknown Windows Server version5, 1"},
        {5, 0, false, L"Unknown Windows version5, 0"}, {5, 0, true, L"Windows 2000"},
        {11, 0, false, L"Unknown Windows version11, 0"},
    };
    for (const Case& c : cases) {
        // A fresh OsInfo per case, without collect(), shows that osName() depends only on the
        // version numbers and the server flag.
        OsInfo os;
        os.majorVersion = c.major;
        os.minorVersion = c.minor;
        os.isServer = c.server;
        EXPECT_EQ(os.osName(), c.name) << c.major << "." << c.minor << (c.server ? " server" : "");
    }
}

// Settings under "os" feed collect(); ProductType 3 with version 6.1 gives the server name, so 3
// is read as a server.
TEST(OsInfo, CollectedFromTheSystem) {
    TestRoot root;
    platform::writeSetting("os", "MajorVersion", "6");
    platform::writeSetting("os", "MinorVersion", "1");
    platform::writeSetting("os", "ServicePackMajor", "2");
    platform::writeSetting("os", "ProductType", "3");
    platform::writeSetting("os", "Architecture", "AMD64");
    OsInfo os;
    os.collect();
    web::json::value json = os.toJson();
    EXPECT_EQ(testsupport::member(json, "os_name"), "Windows Server 2008 R2");
    EXPECT_EQ(testsupport::member(json, "os_revision"), "ServicePack2");
    EXPECT_EQ(testsupport::member(json, "os_arch"), "64 bit");

    // The start time: now less the time since boot, in UTC.
    double uptime = 0;
    std::ifstream("/proc/uptime") >> uptime;
    // The expected boot time is now minus the seconds read from /proc/uptime, with the fraction
    // dropped.
    const std::time_t boot = std::time(nullptr) - static_cast<std::time_t>(uptime);
    std::tm utc{};
    gmtime_r(&boot, &utc);
    const std::string start = testsupport::member(json, "os_start_time");
    // 19 characters of date and time plus the 10 of ".000+00:00" make 29.
    ASSERT_EQ(start.size(), 29u) << start;
    EXPECT_EQ(start.substr(19), ".000+00:00");
    std::tm reported{};
    ASSERT_TRUE(strptime(start.c_str(), "%Y-%m-%dT%H:%M:%S", &reported));
    // A two-second tolerance covers the dropped fraction of uptime and the clock moving between
    // the two readings.
    EXPECT_NEAR(static_cast<double>(timegm(&reported)), static_cast<double>(timegm(&utc)), 2.0) << start;

    // A new TestRoot no longer holds the version and product settings, and the name then comes out
    // as "Windows 10".
    TestRoot plain;
    platform::writeSetting("os", "Architecture", "x86");
    platform::writeSetting("os", "ServicePackMajor", "0");
    // Calling collect() again on the same object replaces the earlier values: x86 gives "32 bit"
    // and service pack 0 gives the "No ServicePack Installed" text.
    os.collect();
    json = os.toJson();
    EXPECT_EQ(testsupport::member(json, "os_revision"), "No ServicePack Installed");
    EXPECT_EQ(testsupport::member(json, "os_arch"), "32 bit");
    EXPECT_EQ(testsupport::member(json, "os_name"), "Windows 10");
}
