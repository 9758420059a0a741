// Winsock start-up and the text form of socket addresses.
#include <atomic>
#include <cstring>

#include "network/HostInterfaces.h"
#include "win/errors.h"
#include "win/winsock.h"
#include "host/text.h"

namespace {
std::atomic<int> g_startups{0};
} // namespace

int WSAStartup(WORD versionRequested, LPWSADATA data) {
    BYTE major = static_cast<BYTE>(versionRequested & 0xFF), minor = static_cast<BYTE>(versionRequested >> 8);
    if (major < 1) return WSAVERNOTSUPPORTED;
    if (!data) return WSAEFAULT;
    // The highest version is 2.2; a request above it gets 2.2.
    WORD version = (major > 2 || (major == 2 && minor >= 2)) ? MAKEWORD(2, 2) : versionRequested;
    std::memset(data, 0, sizeof *data);
    data->wVersion = version;
    data->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
    ++g_startups;
    return 0;
}

int WSACleanup() {
    int n = g_startups.load();
    while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0) {
        SetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    return 0;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }

void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

INT WSAAddressToStringW(LPSOCKADDR address, DWORD addressLength, LPWSAPROTOCOL_INFOW, wchar_t* addressString,
                        LPDWORD addressStringLength) {
    if (g_startups.load() <= 0) {
        SetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    if (!address || !addressStringLength) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    std::wstring text;
    if (address->sa_family == AF_INET && addressLength >= sizeof(SOCKADDR_IN)) {
        SOCKADDR_IN in{};
        std::memcpy(&in, address, sizeof in);
        text = platform::utf8ToWide(platform::hostAddressText(4, reinterpret_cast<const uint8_t*>(&in.sin_addr)));
        USHORT port = static_cast<USHORT>((in.sin_port >> 8) | (in.sin_port << 8));
        if (port) text += L":" + std::to_wstring(port);
    } else if (address->sa_family == AF_INET6 && addressLength >= sizeof(SOCKADDR_IN6)) {
        SOCKADDR_IN6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        text = platform::utf8ToWide(platform::hostAddressText(6, in6.sin6_addr.u.Byte));
        if (in6.sin6_scope_id) text += L"%" + std::to_wstring(in6.sin6_scope_id);
        USHORT port = static_cast<USHORT>((in6.sin6_port >> 8) | (in6.sin6_port << 8));
        if (port) text = L"[" + text + L"]:" + std::to_wstring(port);
    } else {
        SetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (!addressString || *addressStringLength < needed) {
        *addressStringLength = needed;
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    std::wmemcpy(addressString, text.c_str(), needed);
    *addressStringLength = needed;
    return 0;
}
