// Internal: the host's network interfaces as the adapter list is made from them, in a form that
// needs neither the host's nor Windows' socket headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct HostAddress {
    int version = 4;           // 4 or 6
    uint8_t bytes[16] = {};    // network byte order; IPv4 uses the first 4
    uint32_t scopeId = 0;      // IPv6 scope (the interface index for link-local addresses)
    uint8_t prefixLength = 0;
};

enum class HostLinkType { Other, Ethernet, Loopback, Tunnel, Ppp };

struct HostInterface {
    std::string name;
    uint32_t index = 0;
    bool up = false;       // IFF_UP
    bool running = false;  // IFF_RUNNING
    bool loopback = false; // IFF_LOOPBACK
    HostLinkType link = HostLinkType::Other;
    std::vector<uint8_t> hardwareAddress;
    uint32_t mtu = 0;
    std::vector<HostAddress> addresses; // in the system's order
};

// The interfaces in the system's order (the order in which getifaddrs first names them), or those
// of the root's fixture <root>/network/adapters.ini when it exists. False when neither can be read.
bool hostInterfaces(std::vector<HostInterface>& out);

} // namespace platform

namespace platform {
// The standard text of an address (inet_ntop): "a.b.c.d" or the compressed IPv6 form.
std::string hostAddressText(int version, const uint8_t* bytes);
} // namespace platform
