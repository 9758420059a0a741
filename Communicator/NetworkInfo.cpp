/*
 * Builds the network inventory from three sources in turn: the adapter list from
 * GetAdaptersAddresses, the DNS host name, and the workstation's LAN group from NetWkstaGetInfo.
 * collect() turns each adapter that is up and not loopback into a record through makeRecord. Each
 * source has its own failure handling, so one failing source leaves the others filled. crc()
 * checksums the serialised toJson() output, so any change to a serialised field changes it.
 */
#include "Communicator/NetworkInfo.h"

#include <vector>

#include "Communicator/JsonChecksum.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"
#include "port/logging/Log.h"
#include "port/strings/Strings.h"
#include "port/system/SystemInformationUtils.h"
#include "win/iphlpapi.h"
#include "win/netapi.h"
#include "windows.h"

namespace tavrin {

namespace {

// Anycast, multicast and DNS-server lists are not requested, so only the unicast list is read.
constexpr ULONG kAdapterFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
constexpr ULONG kFirstBufferSize = 15360;

web::json::value textArray(const std::vector<std::wstring>& texts) {
    web::json::value array = web::json::value::array(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) array[i] = web::json::value::string(utf16ToUtf8(texts[i]));
    return array;
}

// "%02x:%02x:%02x:%02x:%02x:%02x" of the first six bytes of the physical address, whatever its length.
std::wstring hardwareText(const IP_ADAPTER_ADDRESSES& adapter) {
    std::wstring text;
    // Six bytes are always read, so the text is always 17 characters, e.g. bytes 0a 1b 2c 3d 4e 5f
    // give "0a:1b:2c:3d:4e:5f".
    for (int i = 0; i < 6; ++i) {
        if (i) text.push_back(L':');
        text += hexEncode(&adapter.PhysicalAddress[i], 1);
    }
    return text;
}

NetworkInterfaceRecord makeRecord(const IP_ADAPTER_ADDRESSES& adapter) {
    NetworkInterfaceRecord record;
    record.name = adapter.FriendlyName ? adapter.FriendlyName : L"";
    for (auto* u = adapter.FirstUnicastAddress; u; u = u->Next) {
        const ADDRESS_FAMILY family = u->Address.lpSockaddr ? u->Address.lpSockaddr->sa_family : AF_UNSPEC;
        if (family != AF_INET && family != AF_INET6) continue;
        wchar_t text[65];
        DWORD length = 65;
        // On success the length includes the terminating null, hence length - 1 below. A failure
        // throws into collect(), which drops this adapter and those after it.
        if (WSAAddressToStringW(u->Address.lpSockaddr, static_cast<DWORD>(u->Address.iSockaddrLength), nullptr, text,
                                &length) != 0)
            THROW_LOGGED(win32::Win32Error, static_cast<DWORD>(WSAGetLastError()), L"Win32 Error");
        std::wstring address(text, length > 0 ? length - 1 : 0);
        (family == AF_INET ? record.inet : record.inet6).push_back(address);
        // This is set inside the loop, so an adapter with no IPv4 or IPv6 unicast address keeps an
        // empty physical text.
        record.physical = hardwareText(adapter);
    }
    return record;
}

} // namespace

web::json::value NetworkInterfaceRecord::toJson() const {
    web::json::value json = web::json::value::object();
    json["name"] = web::json::value::string(utf16ToUtf8(name));
    json["inet"] = textArray(inet);
    json["inet6"] = textArray(inet6);
    json["physical"] = web::json::value::string(utf16ToUtf8(physical));
    return json;
}

NetworkInfo::NetworkInfo() { collect(); }

void NetworkInfo::collect() {
    interfaces.clear();
    computer_name.clear();
    domain.clear();

    try {
        ULONG size = kFirstBufferSize;
        // A uint64_t vector keeps the adapter structures 8-byte aligned: 15360 / 8 + 1 = 1921
        // elements give 15368 bytes.
        std::vector<uint64_t> buffer(size / sizeof(uint64_t) + 1, 0);
        auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
        ULONG result = GetAdaptersAddresses(AF_UNSPEC, kAdapterFlags, nullptr, first, &size);
        // On overflow the call has stored its needed size in size. The retry uses twice that, and
        // a second overflow is not retried but reaches the throw below.
        if (result == ERROR_BUFFER_OVERFLOW) {
            size *= 2;
            buffer.assign(size / sizeof(uint64_t) + 1, 0);
            first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
            result = GetAdaptersAddresses(AF_UNSPEC, kAdapterFlags, nullptr, first, &size);
        }
        // ERROR_NO_DATA means no adapters: interfaces stays empty and no error is logged.
        if (result != ERROR_SUCCESS && result != ERROR_NO_DATA)
            THROW_LOGGED(win32::Win32Error, static_cast<DWORD>(result), L"Win32 Error");
        if (result == ERROR_SUCCESS) {
            for (auto* adapter = first; adapter; adapter = adapter->Next) {
                if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
                interfaces.push_back(makeRecord(*adapter));
            }
        }
    } catch (const win32::Win32Error& e) {
        LOG_ERROR(L"GetAdaptersAddresses failed: %S", e.what());
    }

    try {
        computer_name = getComputerNameByFormat(ComputerNameDnsHostname);
    } catch (const win32::Win32Error& e) {
        LOG_ERROR(L"getComputerName failed: %S", e.what());
        computer_name.clear();
    }

    WKSTA_INFO_100* info = nullptr;
    const NET_API_STATUS status = NetWkstaGetInfo(nullptr, 100, reinterpret_cast<LPBYTE*>(&info));
    if (status == NERR_Success) {
        // A null information block or LAN group gives an empty domain, not ".".
        domain = info && info->wki100_langroup ? info->wki100_langroup : L"";
        NetApiBufferFree(info);
    } else {
        LOG_ERROR(L"NetWkstaGetInfo: %d", static_cast<int>(status));
        domain = L".";
    }
}

web::json::value NetworkInfo::toJson() const {
    web::json::value json = web::json::value::object();
    json["computer_name"] = web::json::value::string(utf16ToUtf8(computer_name));
    json["domain"] = web::json::value::string(utf16ToUtf8(domain));
    web::json::value list = web::json::value::array(interfaces.size());
    for (size_t i = 0; i < interfaces.size(); ++i) list[i] = interfaces[i].toJson();
    json["interfaces"] = list;
    return json;
}

uint32_t NetworkInfo::crc() const { return jsonChecksum(0, toJson()); }

} // namespace tavrin
