// GetAdaptersAddresses: the host's interfaces laid out as Windows lays out its adapter list, every
// structure, address and name inside the caller's buffer.
#include <cstring>

#include "network/HostInterfaces.h"
#include "win/errors.h"
#include "win/iphlpapi.h"
#include "host/text.h"

namespace platform {
namespace {

constexpr size_t kAlign = 8;

size_t aligned(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

ULONG ifTypeOf(const HostInterface& i) {
    switch (i.link) {
    case HostLinkType::Ethernet: return IF_TYPE_ETHERNET_CSMACD;
    case HostLinkType::Loopback: return IF_TYPE_SOFTWARE_LOOPBACK;
    case HostLinkType::Tunnel: return IF_TYPE_TUNNEL;
    case HostLinkType::Ppp: return IF_TYPE_PPP;
    default: return IF_TYPE_OTHER;
    }
}

bool wanted(const HostAddress& a, ULONG family) {
    return family == AF_UNSPEC || (family == AF_INET && a.version == 4) || (family == AF_INET6 && a.version == 6);
}

size_t sockaddrSize(const HostAddress& a) { return a.version == 4 ? sizeof(SOCKADDR_IN) : sizeof(SOCKADDR_IN6); }

// Places pieces one after the other in a buffer, each aligned; without a buffer it only counts.
class Layout {
public:
    explicit Layout(BYTE* base) : base_(base) {}
    void* take(size_t size) {
        size_t at = used_;
        used_ += aligned(size);
        return base_ ? base_ + at : nullptr;
    }
    wchar_t* wide(const std::wstring& s) {
        auto* p = static_cast<wchar_t*>(take((s.size() + 1) * sizeof(wchar_t)));
        if (p) std::wmemcpy(p, s.c_str(), s.size() + 1);
        return p;
    }
    char* narrow(const std::string& s) {
        auto* p = static_cast<char*>(take(s.size() + 1));
        if (p) std::memcpy(p, s.c_str(), s.size() + 1);
        return p;
    }
    size_t used() const { return used_; }

private:
    BYTE* base_;
    size_t used_ = 0;
};

void layOut(const std::vector<HostInterface>& list, ULONG family, ULONG flags, Layout& out) {
    IP_ADAPTER_ADDRESSES* previous = nullptr;
    for (auto& i : list) {
        auto* a = static_cast<IP_ADAPTER_ADDRESSES*>(out.take(sizeof(IP_ADAPTER_ADDRESSES)));
        std::wstring wideName = utf8ToWide(i.name);
        char* adapterName = out.narrow(i.name);
        wchar_t* friendly = out.wide((flags & GAA_FLAG_SKIP_FRIENDLY_NAME) ? std::wstring() : wideName);
        wchar_t* description = out.wide(wideName);
        wchar_t* suffix = out.wide(L"");
        IP_ADAPTER_UNICAST_ADDRESS* lastAddress = nullptr;
        if (a) {
            std::memset(a, 0, sizeof *a);
            a->Length = sizeof *a;
            a->IfIndex = i.index;
            a->AdapterName = adapterName;
            a->FriendlyName = friendly;
            a->Description = description;
            a->DnsSuffix = suffix;
            a->PhysicalAddressLength = static_cast<ULONG>(std::min<size_t>(i.hardwareAddress.size(), 8));
            if (a->PhysicalAddressLength) std::memcpy(a->PhysicalAddress, i.hardwareAddress.data(), a->PhysicalAddressLength);
            a->Mtu = i.mtu;
            a->IfType = ifTypeOf(i);
            a->OperStatus = i.up && i.running ? IfOperStatusUp : IfOperStatusDown;
            a->Ipv6IfIndex = i.index;
            if (previous) previous->Next = a;
        }
        previous = a;
        if (flags & GAA_FLAG_SKIP_UNICAST) continue;
        for (auto& h : i.addresses) {
            if (!wanted(h, family)) continue;
            auto* u = static_cast<IP_ADAPTER_UNICAST_ADDRESS*>(out.take(sizeof(IP_ADAPTER_UNICAST_ADDRESS)));
            void* sa = out.take(sockaddrSize(h));
            if (!u) continue;
            std::memset(u, 0, sizeof *u);
            u->Length = sizeof *u;
            u->Address.lpSockaddr = static_cast<SOCKADDR*>(sa);
            u->Address.iSockaddrLength = static_cast<INT>(sockaddrSize(h));
            u->OnLinkPrefixLength = h.prefixLength;
            u->ValidLifetime = u->PreferredLifetime = u->LeaseLifetime = 0xFFFFFFFFu;
            if (h.version == 4) {
                SOCKADDR_IN in{};
                in.sin_family = AF_INET;
                std::memcpy(&in.sin_addr, h.bytes, 4);
                std::memcpy(sa, &in, sizeof in);
            } else {
                SOCKADDR_IN6 in6{};
                in6.sin6_family = AF_INET6;
                std::memcpy(&in6.sin6_addr, h.bytes, 16);
                in6.sin6_scope_id = h.scopeId;
                std::memcpy(sa, &in6, sizeof in6);
            }
            if (lastAddress) lastAddress->Next = u;
            else a->FirstUnicastAddress = u;
            lastAddress = u;
        }
    }
}

} // namespace
} // namespace platform

ULONG GetAdaptersAddresses(ULONG family, ULONG flags, void* reserved, PIP_ADAPTER_ADDRESSES addresses, PULONG size) {
    if (reserved || !size || (family != AF_UNSPEC && family != AF_INET && family != AF_INET6))
        return ERROR_INVALID_PARAMETER;
    std::vector<platform::HostInterface> list;
    if (!platform::hostInterfaces(list)) return ERROR_NOT_ENOUGH_MEMORY;
    if (list.empty()) return ERROR_NO_DATA;
    platform::Layout count(nullptr);
    platform::layOut(list, family, flags, count);
    const size_t needed = count.used();
    if (!addresses || *size < needed) {
        *size = static_cast<ULONG>(needed);
        return ERROR_BUFFER_OVERFLOW;
    }
    platform::Layout place(reinterpret_cast<BYTE*>(addresses));
    platform::layOut(list, family, flags, place);
    return ERROR_SUCCESS;
}
