// IP Helper, Winsock address texts, the workstation query and the machine account outside a domain.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/testsupport/NetworkAdapters.h"
#include "platform/testsupport/TestRoot.h"
#include "win/iphlpapi.h"
#include "win/netapi.h"
#include "windows.h"
#include "host/machine.h"

using testsupport::kNetworkAdapters;
using testsupport::TestRoot;

namespace {

// One adapter copied out of the IP Helper buffer, so it can be compared after the buffer is freed.
struct Adapter {
    std::wstring name;
    ULONG ifType = 0;
    IF_OPER_STATUS status{};
    DWORD index = 0;
    std::vector<uint8_t> physical;
    std::vector<std::pair<int, std::vector<uint8_t>>> addresses; // family, sockaddr bytes
};

// The adapter list as a caller sees it, after the size query.
ULONG adapters(ULONG family, std::vector<Adapter>& out) {
    out.clear();
    ULONG size = 0;
    // The first call passes no buffer; any result but ERROR_BUFFER_OVERFLOW, such as
    // ERROR_NO_DATA, is returned as it is.
    ULONG rc = GetAdaptersAddresses(family, 0, nullptr, nullptr, &size);
    if (rc != ERROR_BUFFER_OVERFLOW) return rc;
    // uint64_t elements keep the buffer 8-byte aligned for the structures, and size / 8 + 1 rounds
    // the byte count up.
    std::vector<uint64_t> buffer(size / 8 + 1);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    rc = GetAdaptersAddresses(family, 0, nullptr, first, &size);
    if (rc != ERROR_SUCCESS) return rc;
    const auto* begin = reinterpret_cast<const uint8_t*>(buffer.data());
    const auto* end = begin + size;
    // Every adapter, name and address must point inside the caller's buffer, so nothing may be
    // allocated elsewhere.
    auto inside = [&](const void* p) { return p >= begin && p < end; };
    for (auto* a = first; a; a = a->Next) {
        EXPECT_TRUE(inside(a) && inside(a->FriendlyName) && inside(a->AdapterName));
        Adapter x;
        x.name = a->FriendlyName;
        x.ifType = a->IfType;
        x.status = a->OperStatus;
        x.index = a->IfIndex;
        // A length of 0 gives an empty address.
        x.physical.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            EXPECT_TRUE(inside(u) && inside(u->Address.lpSockaddr));
            const auto* bytes = reinterpret_cast<const uint8_t*>(u->Address.lpSockaddr);
            x.addresses.emplace_back(u->Address.lpSockaddr->sa_family,
                                     std::vector<uint8_t>(bytes, bytes + u->Address.iSockaddrLength));
        }
        out.push_back(std::move(x));
    }
    return rc;
}

// Converts sockaddr bytes through WSAAddressToStringW; a failure becomes "error <code>", so tests
// compare one string either way.
std::wstring addressText(const std::vector<uint8_t>& sockaddrBytes) {
    wchar_t text[65];
    DWORD length = 65;
    // The copy gives WSAAddressToStringW the writable pointer it takes.
    std::vector<uint8_t> copy = sockaddrBytes;
    if (WSAAddressToStringW(reinterpret_cast<SOCKADDR*>(copy.data()), static_cast<DWORD>(copy.size()), nullptr, text,
                            &length) != 0)
        return L"error " + std::to_wstring(WSAGetLastError());
    // On success length counts the terminator, which is dropped here.
    return std::wstring(text, length - 1);
}

// Starts Winsock 2.2 for the scope, checks the version agreed, and cleans up when the scope ends.
struct Winsock {
    Winsock() {
        WSADATA data{};
        EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    }
    ~Winsock() { WSACleanup(); }
};

} // namespace

TEST(Adapters, FromTheRootFixtureInItsOrder) {
    TestRoot root;
    // Writing the fixture replaces the host's own interfaces with the listed ones, in the
    // fixture's order.
    root.writeFile("network/adapters.ini", kNetworkAdapters);
    Winsock winsock;
    std::vector<Adapter> list;
    ASSERT_EQ(adapters(AF_UNSPEC, list), static_cast<ULONG>(ERROR_SUCCESS));
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0].name, L"lo");
    EXPECT_EQ(list[0].ifType, IF_TYPE_SOFTWARE_LOOPBACK);
    EXPECT_EQ(list[1].name, L"eth0");
    EXPECT_EQ(list[1].ifType, IF_TYPE_ETHERNET_CSMACD);
    EXPECT_EQ(list[1].status, IfOperStatusUp);
    EXPECT_EQ(list[1].index, 2u);
    EXPECT_EQ(list[1].physical, (std::vector<uint8_t>{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}));
    // Up but not running (no carrier) is not operational.
    EXPECT_EQ(list[4].name, L"wlan0");
    // wlan0 is listed as down and carries no addresses.
    EXPECT_EQ(list[4].status, IfOperStatusDown);
    EXPECT_TRUE(list[4].addresses.empty());

    ASSERT_EQ(list[1].addresses.size(), 3u);
    EXPECT_EQ(list[1].addresses[0].first, AF_INET);
    EXPECT_EQ(list[1].addresses[0].second.size(), sizeof(SOCKADDR_IN));
    EXPECT_EQ(addressText(list[1].addresses[0].second), L"192.168.10.5");
    EXPECT_EQ(list[1].addresses[1].first, AF_INET6);
    // A link-local address carries its interface as the scope.
    EXPECT_EQ(addressText(list[1].addresses[1].second), L"fe80::5054:ff:fe12:3456%2");
    EXPECT_EQ(addressText(list[1].addresses[2].second), L"2001:db8::5");

    // The AF_INET6 filter drops eth0's IPv4 address, leaving the two IPv6 ones.
    ASSERT_EQ(adapters(AF_INET6, list), static_cast<ULONG>(ERROR_SUCCESS));
    ASSERT_EQ(list[1].addresses.size(), 2u);
    EXPECT_EQ(list[1].addresses[0].first, AF_INET6);
}

TEST(Adapters, SizesFamiliesAndAnEmptyMachine) {
    TestRoot root;
    root.writeFile("network/adapters.ini", kNetworkAdapters);
    ULONG size = 0;
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size), static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
    ULONG needed = size;
    // The size covers more than three adapter records, the addresses and names.
    EXPECT_GT(needed, 3 * sizeof(IP_ADAPTER_ADDRESSES));
    std::vector<uint64_t> buffer(needed / 8 + 1);
    // One byte short still fails, and size is set back to the full amount needed.
    size = needed - 1;
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size),
              static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(size, needed);
    // Leaving out the unicast addresses needs less room.
    ULONG withoutAddresses = 0;
    GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_UNICAST, nullptr, nullptr, &withoutAddresses);
    EXPECT_LT(withoutAddresses, needed);
    // A family other than those accepted is rejected before any size is reported.
    EXPECT_EQ(GetAdaptersAddresses(5, 0, nullptr, nullptr, &size), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, nullptr), static_cast<ULONG>(ERROR_INVALID_PARAMETER));

    // A fixture with only a comment lists no adapters, which gives ERROR_NO_DATA rather than an
    // overflow.
    root.writeFile("network/adapters.ini", "# no interfaces\n");
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size), static_cast<ULONG>(ERROR_NO_DATA));
}

TEST(Adapters, TheHostsOwnInterfaces) {
    TestRoot root;
    std::vector<Adapter> list;
    // No fixture is written here, so the host's real interfaces are read; only a loopback named lo
    // is assumed.
    ASSERT_EQ(adapters(AF_UNSPEC, list), static_cast<ULONG>(ERROR_SUCCESS));
    bool loopback = false;
    for (auto& a : list)
        if (a.name == L"lo") {
            loopback = true;
            EXPECT_EQ(a.ifType, IF_TYPE_SOFTWARE_LOOPBACK);
        }
    EXPECT_TRUE(loopback);
}

TEST(Winsock, AddressTexts) {
    SOCKADDR_IN in{};
    in.sin_family = AF_INET;
    const uint8_t v4[4] = {10, 1, 2, 3};
    std::memcpy(&in.sin_addr, v4, 4);
    SOCKADDR_IN6 in6{};
    in6.sin6_family = AF_INET6;
    const uint8_t v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(&in6.sin6_addr, v6, 16);
    in6.sin6_scope_id = 7;
    auto bytesOf = [](const auto& s) {
        const auto* p = reinterpret_cast<const uint8_t*>(&s);
        return std::vector<uint8_t>(p, p + sizeof s);
    };

    // Before WSAStartup nothing is converted.
    EXPECT_EQ(addressText(bytesOf(in)), L"error " + std::to_wstring(WSANOTINITIALISED));
    Winsock winsock;
    EXPECT_EQ(addressText(bytesOf(in)), L"10.1.2.3");
    EXPECT_EQ(addressText(bytesOf(in6)), L"fe80::1%7");
    // The manual byte swap writes 8080 in network order, as htons would on a little-endian host:
    // 0x1F90 is stored as 0x901F.
    in.sin_port = static_cast<USHORT>((8080 >> 8) | ((8080 & 0xFF) << 8));
    in6.sin6_port = in.sin_port;
    // A nonzero port is appended after a colon; the IPv6 form is bracketed first.
    EXPECT_EQ(addressText(bytesOf(in)), L"10.1.2.3:8080");
    EXPECT_EQ(addressText(bytesOf(in6)), L"[fe80::1%7]:8080");

    // Too small a buffer reports the size with the terminator.
    wchar_t small[4];
    DWORD length = 4;
    EXPECT_EQ(WSAAddressToStringW(reinterpret_cast<SOCKADDR*>(&in6), sizeof in6, nullptr, small, &length), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    // "[fe80::1%7]:8080" is 16 characters, 17 with the terminator.
    EXPECT_EQ(length, 17u);
    // Another family, or an address shorter than its family's.
    SOCKADDR other{};
    // A family the conversion does not support fails with WSAEINVAL.
    other.sa_family = 17;
    length = 4;
    EXPECT_EQ(WSAAddressToStringW(&other, sizeof other, nullptr, small, &length), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // Passing the IPv4 size for an IPv6 address is too short for its family.
    EXPECT_EQ(WSAAddressToStringW(reinterpret_cast<SOCKADDR*>(&in6), sizeof(SOCKADDR_IN), nullptr, small, &length),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST(Domain, WorkstationQueryFollowsTheProfile) {
    TestRoot root;
    platform::writeSetting("os", "ComputerName", "BOX7");
    WKSTA_INFO_100* info = nullptr;
    // With a computer name but no Domain setting the query fails and info is left null.
    EXPECT_EQ(NetWkstaGetInfo(nullptr, 100, reinterpret_cast<LPBYTE*>(&info)), NERR_WkstaNotStarted);
    EXPECT_EQ(info, nullptr);

    platform::writeSetting("os", "Domain", "CORP");
    ASSERT_EQ(NetWkstaGetInfo(nullptr, 100, reinterpret_cast<LPBYTE*>(&info)), NERR_Success);
    EXPECT_STREQ(info->wki100_langroup, L"CORP");
    EXPECT_STREQ(info->wki100_computername, L"BOX7");
    EXPECT_EQ(info->wki100_platform_id, PLATFORM_ID_NT);
    EXPECT_EQ(NetApiBufferFree(info), NERR_Success);

    // The server name \\BOX7 matches the computer name and is accepted as local; any other name
    // gives ERROR_BAD_NETPATH.
    EXPECT_EQ(NetWkstaGetInfo(L"\\\\BOX7", 100, reinterpret_cast<LPBYTE*>(&info)), NERR_Success);
    NetApiBufferFree(info);
    // Level 102 is not served and gives ERROR_INVALID_LEVEL.
    EXPECT_EQ(NetWkstaGetInfo(nullptr, 102, reinterpret_cast<LPBYTE*>(&info)), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    EXPECT_EQ(NetWkstaGetInfo(L"\\\\elsewhere", 100, reinterpret_cast<LPBYTE*>(&info)),
              static_cast<DWORD>(ERROR_BAD_NETPATH));
}

TEST(Domain, OutsideADomainTheMachineAccountIsUnknown) {
    TestRoot root;
    platform::writeSetting("os", "ComputerName", "BOX7");
    BYTE sid[68];
    DWORD sidSize = sizeof sid;
    wchar_t domain[64];
    DWORD domainSize = 64;
    SID_NAME_USE use{};
    // The machine account is the computer name followed by $; with no Domain setting it maps to no
    // account.
    EXPECT_FALSE(LookupAccountNameW(nullptr, L"BOX7$", sid, &sidSize, domain, &domainSize, &use));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
}
