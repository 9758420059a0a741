// IP Helper: the network adapters with their addresses.
#pragma once

#include "win/winsock.h"

#define GAA_FLAG_SKIP_UNICAST 0x0001u
#define GAA_FLAG_SKIP_ANYCAST 0x0002u
#define GAA_FLAG_SKIP_MULTICAST 0x0004u
#define GAA_FLAG_SKIP_DNS_SERVER 0x0008u
#define GAA_FLAG_INCLUDE_PREFIX 0x0010u
#define GAA_FLAG_SKIP_FRIENDLY_NAME 0x0020u

#define MAX_ADAPTER_ADDRESS_LENGTH 8

// Interface types (IANA ifType).
#define IF_TYPE_OTHER 1u
#define IF_TYPE_ETHERNET_CSMACD 6u
#define IF_TYPE_PPP 23u
#define IF_TYPE_SOFTWARE_LOOPBACK 24u
#define IF_TYPE_IEEE80211 71u
#define IF_TYPE_TUNNEL 131u

enum IF_OPER_STATUS {
    IfOperStatusUp = 1,
    IfOperStatusDown = 2,
    IfOperStatusTesting = 3,
    IfOperStatusUnknown = 4,
    IfOperStatusDormant = 5,
    IfOperStatusNotPresent = 6,
    IfOperStatusLowerLayerDown = 7,
};

struct IP_ADAPTER_UNICAST_ADDRESS {
    union {
        ULONGLONG Alignment;
        struct {
            ULONG Length;
            DWORD Flags;
        };
    };
    IP_ADAPTER_UNICAST_ADDRESS* Next;
    SOCKET_ADDRESS Address;
    INT PrefixOrigin;
    INT SuffixOrigin;
    INT DadState;
    ULONG ValidLifetime;
    ULONG PreferredLifetime;
    ULONG LeaseLifetime;
    UCHAR OnLinkPrefixLength;
};
using PIP_ADAPTER_UNICAST_ADDRESS = IP_ADAPTER_UNICAST_ADDRESS*;

struct IP_ADAPTER_ADDRESSES {
    union {
        ULONGLONG Alignment;
        struct {
            ULONG Length;
            DWORD IfIndex;
        };
    };
    IP_ADAPTER_ADDRESSES* Next;
    char* AdapterName;
    IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress;
    void* FirstAnycastAddress;
    void* FirstMulticastAddress;
    void* FirstDnsServerAddress;
    wchar_t* DnsSuffix;
    wchar_t* Description;
    wchar_t* FriendlyName;
    BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
    ULONG PhysicalAddressLength;
    ULONG Flags;
    ULONG Mtu;
    ULONG IfType;
    IF_OPER_STATUS OperStatus;
    ULONG Ipv6IfIndex;
};
using PIP_ADAPTER_ADDRESSES = IP_ADAPTER_ADDRESSES*;

// The machine's adapters in the system's order, each with its unicast addresses of the family asked
// for (AF_UNSPEC, AF_INET or AF_INET6; others ERROR_INVALID_PARAMETER). Everything is laid out in the
// caller's buffer; ERROR_BUFFER_OVERFLOW with *size set to the bytes needed when it does not fit,
// ERROR_NO_DATA when the machine has no adapter. Anycast, multicast and DNS-server lists are empty.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, void* reserved, PIP_ADAPTER_ADDRESSES addresses, PULONG size);
