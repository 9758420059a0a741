// The network inventory: the computer's name, its domain or workgroup, and its active interfaces
// with their hardware, IPv4 and IPv6 addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "port/documents/IJSONSerializable.h"

namespace tavrin {

struct NetworkInterfaceRecord : IJSONSerializable {
    std::wstring name;               // the adapter's friendly name
    std::vector<std::wstring> inet;  // IPv4 unicast addresses
    std::vector<std::wstring> inet6; // IPv6 unicast addresses
    std::wstring physical;           // "aa:bb:cc:dd:ee:ff", or empty for an adapter without addresses

    // {"name", "inet": [...], "inet6": [...], "physical"}
    web::json::value toJson() const override;
};

// A value: built (collected), serialised and dropped by its user.
class NetworkInfo : public IJSONSerializable {
public:
    NetworkInfo(); // collects
    // Fills the three fields anew. Each source fails on its own with one ERROR record: adapters
    // collected before a failure stay, a missing computer name stays empty, a failing workstation
    // query gives the domain ".". Never throws for a failing system call.
    void collect();
    // {"computer_name", "domain", "interfaces": [...]}
    web::json::value toJson() const override;
    // Crc32c (from 0) over the UTF-16LE bytes of the serialised toJson().
    uint32_t crc() const;

    std::vector<NetworkInterfaceRecord> interfaces; // active, non-loopback adapters in the system's order
    std::wstring computer_name;
    std::wstring domain;
};

} // namespace tavrin
