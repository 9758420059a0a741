// The software inventory over a registry fixture, a product table and a dpkg status database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Communicator/JsonChecksum.h"
#include "Communicator/SoftwareInventory.h"
#include "platform/testsupport/FakeHost.h"
#include "Communicator/testsupport/InventoryTesting.h"
#include "platform/testsupport/RegistryFixture.h"
#include "platform/testsupport/TestRoot.h"
#include "port/strings/Strings.h"
#include "port/testsupport/LogCapture.h"
#include "windows.h"
#include "host/machine.h"

using tavrin::LogLevel;
using tavrin::SoftwareInventory;
using testsupport::FakeDpkg;
using testsupport::TestRoot;

namespace {

// Native registry paths: the 64-bit machine view, the WOW6432Node view (read only when the
// architecture setting is AMD64, as WowNodeOnA64BitSystem shows), and the hive of one user's SID.
const std::wstring kMachine = L"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const std::wstring kMachine32 = L"\\REGISTRY\\MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const std::wstring kUser =
    L"\\REGISTRY\\USER\\S-1-5-21-1-2-3-1001\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// kMsiProduct has a section in products.ini; kMsiUnknown has none, so only its registry values can
// describe it.
const wchar_t* kMsiProduct = L"{11111111-2222-3333-4444-555555555555}";
const wchar_t* kMsiUnknown = L"{99999999-2222-3333-4444-555555555555}";

// Creates the key, then sets each string and DWORD value on it. A failing ASSERT here leaves only
// this void helper, and the test goes on.
void entry(const std::wstring& key, std::vector<std::pair<std::wstring, std::wstring>> texts,
           std::vector<std::pair<std::wstring, uint32_t>> dwords = {}) {
    ASSERT_EQ(testsupport::registryCreateKey(key), 0u) << std::string(key.begin(), key.end());
    for (auto& [name, value] : texts) ASSERT_EQ(testsupport::registrySetString(key, name, value), 0u);
    for (auto& [name, value] : dwords) ASSERT_EQ(testsupport::registrySetDword(key, name, value), 0u);
}

// The machine of these tests: entries that count and entries that do not, a Windows Installer
// product with and without the Installer's knowledge, two installed Debian packages and a removed one.
void machine(const TestRoot& root) {
    // The one complete entry: every value appears in its JSON, with EstimatedSize 2048 as "size".
    entry(kMachine + L"App.A", {{L"DisplayName", L"Alpha App"}, {L"UninstallString", L"C:\\a\\unins.exe"},
                                {L"DisplayVersion", L"1.2"}, {L"Publisher", L"Acme"}, {L"InstallDate", L"20160229"}},
          {{L"EstimatedSize", 2048}});
    // SystemComponent 1 keeps it out of the list; App.C below, with SystemComponent 0, stays in.
    entry(kMachine + L"App.B", {{L"DisplayName", L"Hidden"}, {L"UninstallString", L"x"}}, {{L"SystemComponent", 1}});
    // 2015 is not a leap year, so InstallDate 20150229 is refused and the key's last-write time is
    // used instead.
    entry(kMachine + L"App.C", {{L"DisplayName", L"Gamma"}, {L"UninstallString", L"x"}, {L"InstallDate", L"20150229"}},
          {{L"SystemComponent", 0}});
    // An Update release type, a parent key and a missing UninstallString each keep an entry out;
    // App.G has no DisplayName and is left out as well.
    entry(kMachine + L"App.D", {{L"DisplayName", L"Hotfix"}, {L"UninstallString", L"x"}, {L"ReleaseType", L"Update"}});
    entry(kMachine + L"App.E", {{L"DisplayName", L"Part"}, {L"UninstallString", L"x"}, {L"ParentKeyName", L"App.A"}});
    entry(kMachine + L"App.F", {{L"DisplayName", L"No uninstaller"}});
    entry(kMachine + L"App.G", {{L"UninstallString", L"x"}});
    // Although it has no UninstallString, the WindowsInstaller flag keeps it in. Its name,
    // version, publisher and date come from products.ini (Report Viewer, 10.0.1, Vendor,
    // 2020-03-15), while its size of 512 comes from the registry.
    entry(kMachine + kMsiProduct, {{L"DisplayName", L"Registry name"}, {L"DisplayVersion", L"0.1"}},
          {{L"WindowsInstaller", 1}, {L"EstimatedSize", 512}});
    // With no Installer section, its registry name, version and publisher stand. It has no
    // InstallDate, so its date is the key's last-write time.
    entry(kMachine + kMsiUnknown, {{L"DisplayName", L"Fallback"}, {L"DisplayVersion", L"3.0"}, {L"Publisher", L"Other"}},
          {{L"WindowsInstaller", 1}});
    // Appears only in WowNodeOnA64BitSystem, as the last of 8 entries.
    entry(kMachine32 + L"Legacy32", {{L"DisplayName", L"Legacy"}, {L"UninstallString", L"x"}});
    entry(kUser + L"UserTool", {{L"DisplayName", L"User Tool"}, {L"UninstallString", L"x"}, {L"InstallDate", L"20200102"}});
    root.writeFile("msi/products.ini", "[{11111111-2222-3333-4444-555555555555}]\nInstalledProductName = Report Viewer\n"
                                       "VersionString = 10.0.1\nPublisher = Vendor\nInstallDate = 20200315\n");
    // Two installed packages and one in "deinstall" status, which is left out. bash's listTime of
    // 1456704000 becomes "2016-02-29T00:00:00.000+00:00" and its installedSize of 7163 KiB becomes
    // size 7163. The expected order puts bash before zlib1g, although zlib1g is written first.
    FakeDpkg dpkg(root);
    dpkg.write({
        {.name = "zlib1g", .version = "1:1.2.13.dfsg-1", .maintainer = "Mark Brown <broonie@debian.org>",
         .installedSize = "168", .listTime = 1451606400},
        {.name = "bash", .version = "5.2.15-2+b2", .maintainer = "Matthias Klose <doko@debian.org>",
         .installedSize = "7163", .listTime = 1456704000},
        {.name = "oldtool", .version = "0.9-1", .status = "deinstall ok config-files", .listTime = 1400000000},
    });
}

// Splits the 64-bit FILETIME into its low and high DWORDs and formats it in the inventory's own
// date shape, with milliseconds and a +00:00 offset. This gives the expected date of an entry
// whose date comes from its key's last-write time.
std::string isoOfFileTime(uint64_t fileTime) {
    FILETIME ft{static_cast<DWORD>(fileTime & 0xFFFFFFFFu), static_cast<DWORD>(fileTime >> 32)};
    SYSTEMTIME st{};
    FileTimeToSystemTime(&ft, &st);
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03u+00:00", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond, st.wMilliseconds);
    return text;
}

} // namespace

TEST(SoftwareInventory, EntriesThatCount) {
    TestRoot root;
    machine(root);
    testsupport::LogCapture log;
    // A limit of 100 is above the 7 entries that count here, so nothing is cut.
    SoftwareInventory inventory(100);
    std::vector<std::string> names;
    const web::json::value json = inventory.toJson();
    for (auto& app : json.at("applications").as_array()) names.push_back(testsupport::member(app, "name"));
    // Users first, then the machine in the registry's order; a 32-bit system reads no WOW6432Node.
    EXPECT_EQ(names, (std::vector<std::string>{"User Tool", "Alpha App", "Gamma", "bash", "zlib1g", "Report Viewer",
                                               "Fallback"}));
    // applications() holds the same entries, in the same order, as the JSON names above.
    const auto& apps = inventory.applications();
    ASSERT_EQ(apps.size(), 7u);
    EXPECT_EQ(apps[1].toJson().serialize(),
              R"({"installed_date":"2016-02-29T00:00:00.000+00:00","name":"Alpha App","publisher":"Acme",)"
              R"("signed":false,"size":2048,"version":"1.2"})");
    // The user's InstallDate of 20200102 becomes midnight UTC in ISO form.
    EXPECT_EQ(testsupport::member(apps[0].toJson(), "installed_date"), "2020-01-02T00:00:00.000+00:00");
    // 20150229 is no date: the key's last-write time stands in.
    EXPECT_EQ(testsupport::member(apps[2].toJson(), "installed_date"), isoOfFileTime(testsupport::registryLastWrite(kMachine + L"App.C")));
    // A Debian package: its file list's time, its maintainer, its size in KiB.
    EXPECT_EQ(apps[3].toJson().serialize(),
              R"({"installed_date":"2016-02-29T00:00:00.000+00:00","name":"bash",)"
              R"("publisher":"Matthias Klose <doko@debian.org>","signed":false,"size":7163,"version":"5.2.15-2+b2"})");
    // Windows Installer: the Installer's properties, or the registry's values where it has none.
    EXPECT_EQ(apps[5].toJson().serialize(),
              R"({"installed_date":"2020-03-15T00:00:00.000+00:00","name":"Report Viewer","publisher":"Vendor",)"
              R"("signed":false,"size":512,"version":"10.0.1"})");
    // Fallback is checked by field because its date depends on when the fixture wrote its key.
    EXPECT_EQ(apps[6].name, L"Fallback");
    EXPECT_EQ(apps[6].version, L"3.0");
    EXPECT_EQ(apps[6].publisher, L"Other");
    EXPECT_EQ(apps[6].installedDate, utf8ToUtf16(isoOfFileTime(testsupport::registryLastWrite(kMachine + kMsiUnknown))));
    EXPECT_EQ(log.count(LogLevel::Error), 0u) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Info, L"Enumerating installed apps in HKLM", "SoftwareInventory"), 1u);
}

// Writing the AMD64 architecture setting makes the inventory read WOW6432Node too, after the other
// sources.
TEST(SoftwareInventory, WowNodeOnA64BitSystem) {
    TestRoot root;
    machine(root);
    platform::writeSetting("os", "Architecture", "AMD64");
    SoftwareInventory inventory(100);
    ASSERT_EQ(inventory.applications().size(), 8u);
    EXPECT_EQ(inventory.applications().back().name, L"Legacy");
}

TEST(SoftwareInventory, MaximumAndChecksum) {
    TestRoot root;
    machine(root);
    // The argument caps the applications array that toJson sends: 2 sends two entries and 100
    // sends all seven.
    SoftwareInventory none(0), two(2), all(100);
    EXPECT_EQ(none.toJson().at("applications").size(), 1u);
    EXPECT_EQ(two.toJson().at("applications").size(), 2u);
    EXPECT_EQ(all.toJson().at("applications").size(), 7u);
    // The checksum covers every entry, however many are sent, and chains over them in order.
    EXPECT_EQ(none.crc(), all.crc());
    EXPECT_EQ(two.crc(), all.crc());
    uint32_t chained = 0;
    for (auto& app : all.applications()) chained = tavrin::jsonChecksum(chained, app.toJson());
    EXPECT_EQ(all.crc(), chained);
    // A fresh inventory of the unchanged machine gives the same checksum.
    EXPECT_EQ(SoftwareInventory(2).crc(), two.crc()); // an unchanged machine

    // A change in the last entry changes the checksum, not the first two entries sent.
    ASSERT_EQ(testsupport::registrySetString(kMachine + kMsiUnknown, L"DisplayVersion", L"3.1"), 0u);
    // The change is to entry 7, beyond the cap of 2, so the JSON sent stays the same while the
    // checksum differs.
    SoftwareInventory changed(2);
    EXPECT_EQ(changed.toJson().serialize(), two.toJson().serialize());
    EXPECT_NE(changed.crc(), two.crc());
}

TEST(SoftwareInventory, AnEmptyMachine) {
    TestRoot root;
    // The dpkg status path points at a file that does not exist, and no registry keys are made, so
    // every source is empty.
    platform::writeSetting("software", "DpkgStatus", root.path() + "/none/status");
    testsupport::LogCapture log;
    SoftwareInventory inventory(0);
    EXPECT_EQ(inventory.toJson().serialize(), R"({"applications":[]})");
    // A chain over no entries stays at its start value of 0.
    EXPECT_EQ(inventory.crc(), 0u);
    EXPECT_EQ(log.count(LogLevel::Info, L"Could not read Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall: "
                                        L"Win32 Error: The system cannot find the file specified.",
                        "SoftwareInventory"),
              1u)
        << log.dump();
}
