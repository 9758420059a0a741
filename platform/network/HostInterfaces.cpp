// The host's interfaces: getifaddrs grouped per interface, or the machine root's fixture.
#include "network/HostInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include "host/ini.h"
#include "host/machine.h"
#include "host/text.h"


namespace platform {
namespace {

HostLinkType linkOfHardware(unsigned short hatype) {
    switch (hatype) {
    case ARPHRD_ETHER: return HostLinkType::Ethernet;
    case ARPHRD_LOOPBACK: return HostLinkType::Loopback;
    case ARPHRD_PPP: return HostLinkType::Ppp;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE: return HostLinkType::Tunnel;
    default: return HostLinkType::Other;
    }
}

uint32_t mtuOf(const std::string& name) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    struct ifreq req {};
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    uint32_t mtu = ::ioctl(fd, SIOCGIFMTU, &req) == 0 ? static_cast<uint32_t>(req.ifr_mtu) : 0;
    ::close(fd);
    return mtu;
}

uint8_t prefixOf(const sockaddr* mask, size_t bytes) {
    if (!mask) return 0;
    const uint8_t* b = mask->sa_family == AF_INET
                           ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                           : reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    uint8_t n = 0;
    for (size_t i = 0; i < bytes; ++i) n = static_cast<uint8_t>(n + __builtin_popcount(b[i]));
    return n;
}

bool fromSystem(std::vector<HostInterface>& out) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    auto find = [&](const char* name) -> HostInterface& {
        for (auto& i : out)
            if (i.name == name) return i;
        HostInterface i;
        i.name = name;
        i.index = ::if_nametoindex(name);
        out.push_back(std::move(i));
        return out.back();
    };
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        HostInterface& i = find(a->ifa_name);
        i.up = (a->ifa_flags & IFF_UP) != 0;
        i.running = (a->ifa_flags & IFF_RUNNING) != 0;
        i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        if (!a->ifa_addr) continue;
        switch (a->ifa_addr->sa_family) {
        case AF_PACKET: {
            auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            i.link = linkOfHardware(ll->sll_hatype);
            i.hardwareAddress.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, 8));
            break;
        }
        case AF_INET: {
            HostAddress h;
            h.version = 4;
            std::memcpy(h.bytes, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
            h.prefixLength = prefixOf(a->ifa_netmask, 4);
            i.addresses.push_back(h);
            break;
        }
        case AF_INET6: {
            HostAddress h;
            h.version = 6;
            auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            std::memcpy(h.bytes, &in6->sin6_addr, 16);
            h.scopeId = in6->sin6_scope_id;
            h.prefixLength = prefixOf(a->ifa_netmask, 16);
            i.addresses.push_back(h);
            break;
        }
        default: break;
        }
    }
    ::freeifaddrs(list);
    for (auto& i : out) {
        if (i.loopback) i.link = HostLinkType::Loopback;
        i.mtu = mtuOf(i.name);
    }
    return true;
}

bool parseAddress(const std::string& text, int version, uint32_t index, HostAddress& out) {
    std::string address = text;
    out.version = version;
    out.prefixLength = version == 4 ? 32 : 128;
    size_t slash = address.find('/');
    if (slash != std::string::npos) {
        out.prefixLength = static_cast<uint8_t>(std::strtoul(address.c_str() + slash + 1, nullptr, 10));
        address.resize(slash);
    }
    if (::inet_pton(version == 4 ? AF_INET : AF_INET6, address.c_str(), out.bytes) != 1) return false;
    // The kernel scopes link-local addresses to their interface.
    if (version == 6 && out.bytes[0] == 0xfe && (out.bytes[1] & 0xc0) == 0x80) out.scopeId = index;
    return true;
}

bool parseHardware(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, ':')) {
        char* end = nullptr;
        unsigned long v = std::strtoul(part.c_str(), &end, 16);
        if (part.empty() || *end || v > 255 || out.size() == 8) return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// <root>/network/adapters.ini: one section per interface in the system's order, with the keys
// Index, Up, Running, Type (ethernet, loopback, tunnel, ppp, other), Address (hardware, "aa:bb:..."),
// Mtu, and any number of Inet and Inet6 lines ("address/prefix"). Malformed lines are skipped.
bool fromFixture(const std::string& path, std::vector<HostInterface>& out) {
    HostInterface* current = nullptr;
    std::vector<std::pair<std::string, int>> pending; // addresses, parsed once the index is known
    auto finish = [&] {
        if (!current) return;
        for (auto& [text, version] : pending) {
            HostAddress a;
            if (parseAddress(text, version, current->index, a)) current->addresses.push_back(a);
        }
        pending.clear();
        if (current->loopback) current->link = HostLinkType::Loopback;
    };
    const bool read = readIniFile(path, [&](const IniLine& line) {
        if (line.kind == IniLine::Kind::Section) {
            finish();
            HostInterface i;
            i.name = line.section;
            i.index = static_cast<uint32_t>(out.size() + 1);
            out.push_back(std::move(i));
            current = &out.back();
            return;
        }
        if (!current || line.kind != IniLine::Kind::Entry) return;
        const std::string key = lowerAscii(line.key), &value = line.value;
        bool flag = value == "1" || lowerAscii(value) == "true" || lowerAscii(value) == "yes";
        if (key == "index") current->index = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "up") current->up = flag;
        else if (key == "running") current->running = flag;
        else if (key == "mtu") current->mtu = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "address") parseHardware(value, current->hardwareAddress);
        else if (key == "inet") pending.emplace_back(value, 4);
        else if (key == "inet6") pending.emplace_back(value, 6);
        else if (key == "type") {
            std::string t = lowerAscii(value);
            current->loopback = t == "loopback";
            current->link = t == "ethernet" ? HostLinkType::Ethernet
                            : t == "loopback" ? HostLinkType::Loopback
                            : t == "tunnel"   ? HostLinkType::Tunnel
                            : t == "ppp"      ? HostLinkType::Ppp
                                              : HostLinkType::Other;
        }
    });
    finish();
    return read;
}

} // namespace

bool hostInterfaces(std::vector<HostInterface>& out) {
    out.clear();
    std::string fixture = rootPath("network/adapters.ini");
    if (::access(fixture.c_str(), F_OK) == 0) return fromFixture(fixture, out);
    return fromSystem(out);
}

} // namespace platform

namespace platform {
std::string hostAddressText(int version, const uint8_t* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(version == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text)) return {};
    return text;
}
} // namespace platform
