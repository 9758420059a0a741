// The network inventory: adapters, computer name and domain, and the checksum of its text.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <map>
#include <sstream>

#include "Communicator/JsonChecksum.h"
#include "Communicator/NetworkInfo.h"
#include "Communicator/testsupport/InventoryTesting.h"
#include "platform/testsupport/NetworkAdapters.h"
#include "platform/testsupport/TestRoot.h"
#include "port/checksums/Crc32c.h"
#include "port/testsupport/LogCapture.h"
#include "windows.h"
#include "host/machine.h"

using tavrin::LogLevel;
using tavrin::NetworkInfo;
using testsupport::kLoopbackOnlyAdapters;
using testsupport::kNetworkAdapters;
using testsupport::TestRoot;

// The checksum is a CRC-32C, seeded with 0, over the UTF-16LE bytes of the serialized JSON rather
// than its UTF-8 text; the second half checks this against Crc32c directly.
TEST(NetworkInfo, ChecksumOfTheUtf16Text) {
    TestRoot root;
    // The empty adapters file is followed by overwriting every field, so the JSON and checksum
    // depend only on the values set here.
    root.writeFile("network/adapters.ini", "");
    NetworkInfo info;
    info.interfaces.clear();
    info.computer_name = L"host";
    info.domain = L".";
    // The members come out in alphabetical key order, and an empty adapter list serializes as [].
    EXPECT_EQ(info.toJson().serialize(), R"({"computer_name":"host","domain":".","interfaces":[]})");
    EXPECT_EQ(info.crc(), 0xD39180DEu);

    // Two bytes per UTF-16 unit, a surrogate pair for a character beyond U+FFFF.
    EXPECT_EQ(tavrin::utf16leBytes(L"A\u00e9\U0001F600"), std::string("A\0\xe9\0\x3d\xd8\x00\xde", 8));
    // A name with a two-byte character and one beyond U+FFFF makes the hashed bytes include a
    // surrogate pair, so a checksum over UTF-8 or one unit per character would not match.
    info.computer_name = L"h\u00e9\U0001F600";
    const std::string bytes = tavrin::utf16leBytes(L"{\"computer_name\":\"h\u00e9\U0001F600\",\"domain\":\".\",\"interfaces\":[]}");
    EXPECT_EQ(info.crc(), Crc32c(0, bytes.data(), bytes.size()));
}

TEST(NetworkInfo, LoopbackOnlyGivesNoInterface) {
    TestRoot root;
    root.writeFile("network/adapters.ini", kLoopbackOnlyAdapters);
    // The computer name comes from the DnsHostname setting; no Domain setting is written, so the
    // workstation query has nothing to report.
    platform::writeSetting("os", "DnsHostname", "box7");
    // Winsock must be started for the adapters' addresses to be converted (see the test without it
    // below).
    testsupport::WinsockSession winsock;
    testsupport::LogCapture log;
    NetworkInfo info;
    EXPECT_EQ(info.toJson().serialize(), R"({"computer_name":"box7","domain":".","interfaces":[]})");
    // Outside a domain the workstation query fails: one ERROR, and the domain ".".
    EXPECT_EQ(log.count(LogLevel::Error, L"NetWkstaGetInfo: 2138", "NetworkInfo"), 1u) << log.dump();
    // Counting all ERROR records makes sure the workstation failure is the only one logged.
    EXPECT_EQ(log.count(LogLevel::Error), 1u) << log.dump();
}

TEST(NetworkInfo, ActiveAdaptersWithTheirAddresses) {
    TestRoot root;
    root.writeFile("network/adapters.ini", kNetworkAdapters);
    // With a Domain setting, the domain is taken from it, and no ERROR is logged.
    platform::writeSetting("os", "Domain", "CORP");
    testsupport::WinsockSession winsock;
    testsupport::LogCapture log;
    NetworkInfo info;
    EXPECT_EQ(info.domain, L"CORP");
    // Of the adapters in the file, only the ones that are up and have a carrier remain, in the
    // file's order.
    ASSERT_EQ(info.interfaces.size(), 3u);
    // Up: addresses in the system's order, link-local with its interface.
    EXPECT_EQ(info.interfaces[0].toJson().serialize(),
              R"({"inet":["192.168.10.5"],"inet6":["fe80::5054:ff:fe12:3456%2","2001:db8::5"],"name":"eth0","physical":"52:54:00:12:34:56"})");
    // Up without an address: no hardware address either.
    EXPECT_EQ(info.interfaces[1].toJson().serialize(), R"({"inet":[],"inet6":[],"name":"eth1","physical":""})");
    // Down (eth2) and without a carrier (wlan0) are left out; a longer hardware address gives its first six bytes.
    EXPECT_EQ(testsupport::member(info.interfaces[2].toJson(), "physical"), "02:11:22:33:44:55");
    // With the domain known, neither the workstation query nor the adapter walk logs an error.
    EXPECT_EQ(log.count(LogLevel::Error), 0u) << log.dump();
}

TEST(NetworkInfo, ChecksumFollowsTheMachine) {
    TestRoot root;
    root.writeFile("network/adapters.ini", kNetworkAdapters);
    testsupport::WinsockSession winsock;
    // Two fresh collections of the same machine give the same checksum.
    const uint32_t first = NetworkInfo().crc();
    EXPECT_EQ(NetworkInfo().crc(), first);
    std::string changed = kNetworkAdapters;
    // The replacement has the same length of 12, so only one address digit differs between the two
    // files.
    changed.replace(changed.find("192.168.10.5"), 12, "192.168.10.6");
    root.writeFile("network/adapters.ini", changed);
    EXPECT_NE(NetworkInfo().crc(), first);
}

TEST(NetworkInfo, AFailingAddressConversionKeepsWhatCameBefore) {
    TestRoot root;
    root.writeFile("network/adapters.ini", kNetworkAdapters);
    testsupport::LogCapture log;
    // Without Winsock started no address can be converted.
    NetworkInfo info;
    // With no WinsockSession, the adapter list fails as a whole and stays empty instead of keeping
    // partial entries.
    EXPECT_TRUE(info.interfaces.empty());
    EXPECT_EQ(log.count(LogLevel::Error, L"GetAdaptersAddresses failed: Win32 Error: Either the application has not "
                                         L"called WSAStartup",
                        "NetworkInfo"),
              1u)
        << log.dump();
    // The domain still comes out, as "." with no Domain setting, after the adapter failure.
    EXPECT_EQ(info.domain, L".");
}

TEST(NetworkInfo, AdaptersOfANetworkNamespace) {
    // Creating network namespaces and veth links needs root.
    SKIP_UNLESS_ROOT("making a network namespace");
    TestRoot root;
    const std::string out = root.path() + "/probe.out";
    // The netns_probe helper writes three lines to probe.out: the JSON for a namespace with only
    // loopback, an interface index, and the JSON for the namespace with both links.
    const int status = testsupport::runProgram({testsupport::binPath("netns_probe"), root.path()}, out);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // Exit codes 77 and 78 mean the host lacks the needed support, so the test is skipped rather
    // than failed.
    if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78)
        GTEST_SKIP() << "this host cannot make network namespaces with veth links (" << WEXITSTATUS(status) << ")";
    // Any other non-zero exit fails the test and prints the helper's output.
    ASSERT_EQ(WEXITSTATUS(status), 0) << testsupport::readFile(out);
    std::istringstream lines(testsupport::readFile(out));
    std::string loopbackOnly, index, full;
    std::getline(lines, loopbackOnly);
    std::getline(lines, index);
    std::getline(lines, full);
    auto loopback = web::json::value::parse(loopbackOnly);
    EXPECT_EQ(loopback.at("interfaces").serialize(), "[]");
    auto json = web::json::value::parse(full);
    // The two links that are up, in the system's order (by index), without the loopback.
    std::map<std::string, std::string> interfaces;
    // Keying by name lets each interface be checked without depending on where it sits in the
    // array.
    for (auto& i : json.at("interfaces").as_array()) interfaces[testsupport::member(i, "name")] = i.serialize();
    ASSERT_EQ(interfaces.size(), 2u) << full;
    // The link-local address carries the interface index from the second line as its zone, after
    // the %.
    EXPECT_EQ(interfaces["inv0"], R"({"inet":["192.0.2.5"],"inet6":["fe80::1234%)" + index +
                                      R"("],"name":"inv0","physical":"02:00:00:00:00:0a"})");
    // As with eth1 above, a link that is up with no address has empty address lists and an empty
    // hardware address.
    EXPECT_EQ(interfaces["inv1"], R"({"inet":[],"inet6":[],"name":"inv1","physical":""})");
}
