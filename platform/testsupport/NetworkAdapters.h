// Test equipment: machines' network adapters, as the text of a machine root's fixture
// "network/adapters.ini" (see platform/network/README.md), which replaces the host's interfaces.
#pragma once

namespace testsupport {

// The loopback interface alone.
inline constexpr char kLoopbackOnlyAdapters[] = R"(
[lo]
Index = 1
Up = 1
Running = 1
Type = loopback
Address = 00:00:00:00:00:00
Inet = 127.0.0.1/8
Inet6 = ::1/128
)";

// One adapter of each kind an inventory tells apart, in this order: the loopback (index 1); eth0
// (2), up, with an IPv4 address, a link-local and a global IPv6 address; eth1 (3), up without
// addresses; eth2 (4), down, with an address; wlan0 (5), up but not running (no carrier); wwan0
// (6), up, of another type, with an eight-byte hardware address.
inline constexpr char kNetworkAdapters[] = R"(
[lo]
Index = 1
Up = 1
Running = 1
Type = loopback
Address = 00:00:00:00:00:00
Inet = 127.0.0.1/8
Inet6 = ::1/128

[eth0]
Index = 2
Up = 1
Running = 1
Type = ethernet
Mtu = 1500
Address = 52:54:00:12:34:56
Inet = 192.168.10.5/24
Inet6 = fe80::5054:ff:fe12:3456/64
Inet6 = 2001:db8::5/64

[eth1]
Index = 3
Up = 1
Running = 1
Type = ethernet
Address = 52:54:00:aa:bb:cc

[eth2]
Index = 4
Up = 0
Running = 0
Type = ethernet
Address = 52:54:00:00:00:04
Inet = 10.0.0.4/8

[wlan0]
Index = 5
Up = 1
Running = 0
Type = ethernet
Address = 02:00:00:00:00:03

[wwan0]
Index = 6
Up = 1
Running = 1
Type = other
Address = 02:11:22:33:44:55:66:77
Inet = 100.64.0.9/10
)";

} // namespace testsupport
