/*
 * Checks how the agent identifier is built and kept. HardwareInfo::generateUUID takes the product
 * serial number, the product UUID and the MachineGuid registry value as UTF-16LE text, joins them
 * in that order and hashes them to lower-case SHA-1 hex. AgentUid stores that value in
 * AgentUid.json on its first start and reads it back on later starts. Each test controls the
 * inputs itself: product() writes the Win32_ComputerSystemProduct section of the WMI file under
 * the test's ConfigRoot, and setMachineString sets MachineGuid.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "config/AgentUid.h"
#include "config/HardwareInfo.h"
#include "port/checksums/SHA1.h"
#include "port/errors/Win32Error.h"
#include "config/testsupport/ConfigRoot.h"
#include "port/testsupport/LogCapture.h"
#include "port/strings/Strings.h"

namespace {

using tavrin::AgentUid;
using tavrin::HardwareInfo;
using tavrin::LogLevel;
using testsupport::ConfigRoot;

// Registry key that holds the MachineGuid value; the tests set the value here and generateUUID
// logs the value it read.
const wchar_t* const kCryptographyKey = L"SOFTWARE\\Microsoft\\Cryptography";

// Lower-case hex of the SHA-1 of the bytes.
std::wstring sha1Hex(const std::string& bytes) {
    tavrin::crypto::SHA1 hash;
    hash.update(bytes.data(), bytes.size());
    // A SHA-1 digest is 20 bytes, so the hex text is 40 characters, which the first test checks.
    return hexEncode(hash.digest());
}

class AgentIdentifier : public ::testing::Test {
protected:
    void SetUp() override {
        config = std::make_unique<ConfigRoot>();
    }
    // Each value is written as "type:text" or as a bare type. The UUID piece is used only when its
    // type is string; "null" takes the warning path.
    void product(const std::string& identifyingNumber, const std::string& uuid) {
        config->root().writeFile("wmi/fixture.ini", "[ROOT\\CIMV2:Win32_ComputerSystemProduct]\n"
                                                    "IdentifyingNumber = " + identifyingNumber + "\n"
                                                    "UUID = " + uuid + "\n");
    }
    std::unique_ptr<ConfigRoot> config;
};

TEST_F(AgentIdentifier, IsTheDigestOfSerialNumberProductUuidAndMachineGuid) {
    product("string:SN-1", "string:4C4C4544-0042");
    ConfigRoot::setMachineString(kCryptographyKey, L"MachineGuid", L"0a1b2c3d-e5f6-4711-8899-aabbccddeeff");
    // The three texts as UTF-16LE, one after the other.
    const std::string bytes = std::string("S\0N\0-\0" "1\0", 8) + std::string("4\0C\0" "4\0C\0" "4\0" "5\0" "4\0" "4\0-\0"
                                                                                "0\0" "0\0" "4\0" "2\0", 26) +
                              std::string("0\0a\0" "1\0b\0" "2\0c\0" "3\0d\0-\0e\0" "5\0f\0" "6\0-\0" "4\0" "7\0" "1\0"
                                          "1\0-\0" "8\0" "8\0" "9\0" "9\0-\0a\0a\0b\0b\0c\0c\0d\0d\0e\0e\0f\0f\0",
                                          72);
    // Capture starts here, so the Trace count below covers only this call to generateUUID.
    testsupport::LogCapture log;
    const std::wstring uid = HardwareInfo::generateUUID();
    // Byte counts come from the UTF-16LE length: "SN-1" is 4 characters (8 bytes), "4C4C4544-0042"
    // is 13 (26 bytes) and the 36-character GUID is 72 bytes. A different order or encoding would
    // give another digest.
    EXPECT_EQ(uid, sha1Hex(bytes));
    EXPECT_EQ(uid.size(), 40u);
    EXPECT_EQ(log.count(LogLevel::Trace, L"UUID generator; MachineGuid = 0a1b2c3d-e5f6-4711-8899-aabbccddeeff",
                        "HardwareInfo"),
              1u)
        << log.dump();
}

TEST_F(AgentIdentifier, ANullUuidGivesOneWarningAndTwoPieces) {
    // A UUID of type null is left out of the hash instead of failing the whole call. The 10 bytes
    // below are "SN-1" plus "G", five UTF-16LE characters.
    product("string:SN-1", "null");
    ConfigRoot::setMachineString(kCryptographyKey, L"MachineGuid", L"G");
    testsupport::LogCapture log;
    EXPECT_EQ(HardwareInfo::generateUUID(), sha1Hex(std::string("S\0N\0-\0" "1\0" "G\0", 10)));
    EXPECT_EQ(log.count(LogLevel::Warn, L"generateUUID: Unsupported type; field = UUID", "HardwareInfo"), 1u)
        << log.dump();
    // Exactly one warning in total, so no other piece complains when the UUID is missing.
    EXPECT_EQ(log.count(LogLevel::Warn), 1u) << log.dump();
}

TEST_F(AgentIdentifier, TheFirstStartWritesItAndLaterStartsKeepIt) {
    product("string:SN-1", "string:U");
    ConfigRoot::setMachineString(kCryptographyKey, L"MachineGuid", L"G1");
    std::wstring first;
    {
        testsupport::LogCapture log;
        // No AgentUid.json exists yet, so the value is generated, logged at Info and written.
        first = AgentUid().getUid();
        EXPECT_EQ(log.count(LogLevel::Info, L"AgentUid is " + first, "AgentUid"), 1u) << log.dump();
    }
    EXPECT_EQ(first, HardwareInfo::generateUUID());
    // The stored document holds only the "_uid" member.
    EXPECT_EQ(config->documentText("AgentUid.json"), L"{\"_uid\":\"" + first + L"\"}");
    EXPECT_NE(config->bytes("AgentUid.json").substr(0, 2), "\xFF\xFE"); // scrambled

    // A second start reads the file: another MachineGuid changes nothing, the file is not written.
    const std::string bytes = config->bytes("AgentUid.json");
    const auto time = std::filesystem::last_write_time(config->path("AgentUid.json"));
    // The 20 ms pause makes any rewrite show in the last write time, even on a file system with
    // coarse timestamps.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A new MachineGuid would change a freshly generated value, so getting the old one back shows
    // it came from the file.
    ConfigRoot::setMachineString(kCryptographyKey, L"MachineGuid", L"G2");
    EXPECT_EQ(AgentUid().getUid(), first);
    EXPECT_EQ(config->bytes("AgentUid.json"), bytes);
    EXPECT_EQ(std::filesystem::last_write_time(config->path("AgentUid.json")), time);

    // An empty identifier counts as none; so does a deleted file.
    config->writeDocument("AgentUid.json", L"{\"_uid\":\"\"}", true);
    // The empty "_uid" is replaced by a value generated from G2, so it differs from the first.
    const std::wstring second = AgentUid().getUid();
    EXPECT_NE(second, first);
    EXPECT_EQ(second, HardwareInfo::generateUUID());
    std::filesystem::remove(config->path("AgentUid.json"));
    // With the file gone, the value is generated again from unchanged inputs and equals the one
    // just generated.
    EXPECT_EQ(AgentUid().getUid(), second);
}

TEST_F(AgentIdentifier, AMissingMachineGuidThrowsAndWritesNoFile) {
    product("string:SN-1", "string:U");
    // No MachineGuid is set in this test, so construction throws before anything is written.
    EXPECT_THROW(AgentUid(), win32::Win32Error);
    EXPECT_FALSE(config->exists("AgentUid.json"));
}

} // namespace
