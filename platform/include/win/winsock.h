// Winsock: start-up, the thread's socket error, socket addresses and their text form.
//
// The address families and structures are Windows' (AF_INET6 is 23 here). This header cannot share
// a source file with the host's own socket headers, whose families differ.
#pragma once

#include "win/basetypes.h"

#if defined(AF_INET6) && AF_INET6 != 23
#error "win/winsock.h and the host's socket headers in one source file"
#endif

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23

#define SOCKET_ERROR (-1)

#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAEAFNOSUPPORT 10047L
#define WSAVERNOTSUPPORTED 10092L
#define WSANOTINITIALISED 10093L

#ifndef MAKEWORD
#define MAKEWORD(low, high) static_cast<WORD>((static_cast<BYTE>(low)) | (static_cast<WORD>(static_cast<BYTE>(high)) << 8))
#endif

using ADDRESS_FAMILY = USHORT;

struct SOCKADDR {
    ADDRESS_FAMILY sa_family;
    CHAR sa_data[14];
};
using PSOCKADDR = SOCKADDR*;
using LPSOCKADDR = SOCKADDR*;

struct IN_ADDR {
    union {
        struct {
            UCHAR s_b1, s_b2, s_b3, s_b4;
        } S_un_b;
        struct {
            USHORT s_w1, s_w2;
        } S_un_w;
        ULONG S_addr;
    } S_un;
};

struct SOCKADDR_IN {
    ADDRESS_FAMILY sin_family;
    USHORT sin_port; // network byte order
    IN_ADDR sin_addr;
    CHAR sin_zero[8];
};
static_assert(sizeof(SOCKADDR_IN) == 16);

struct IN6_ADDR {
    union {
        UCHAR Byte[16];
        USHORT Word[8];
    } u;
};

struct SOCKADDR_IN6 {
    ADDRESS_FAMILY sin6_family;
    USHORT sin6_port; // network byte order
    ULONG sin6_flowinfo;
    IN6_ADDR sin6_addr;
    ULONG sin6_scope_id;
};
static_assert(sizeof(SOCKADDR_IN6) == 28);

struct SOCKET_ADDRESS {
    LPSOCKADDR lpSockaddr;
    INT iSockaddrLength;
};

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    USHORT iMaxSockets;
    USHORT iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[257];
    char szSystemStatus[129];
};
using LPWSADATA = WSADATA*;

struct WSAPROTOCOL_INFOW; // never needed here: callers pass null
using LPWSAPROTOCOL_INFOW = WSAPROTOCOL_INFOW*;

// Versions 1.0 to 2.2 are accepted (2.2 is the highest); each successful call counts, and every
// WSACleanup takes one back. Socket functions fail with WSANOTINITIALISED while the count is 0.
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();
// The thread's last error, as GetLastError.
int WSAGetLastError();
void WSASetLastError(int error);

// An IPv4 or IPv6 socket address as text: "a.b.c.d" or the IPv6 text with "%<scope id>" when the
// scope is set; with a port, "a.b.c.d:port" or "[v6%scope]:port". *length counts characters with
// the terminator, in and out. SOCKET_ERROR with WSAEFAULT when the buffer is too small (*length
// then holds the size needed), WSAEINVAL for another family or a wrong address length,
// WSANOTINITIALISED before WSAStartup.
INT WSAAddressToStringW(LPSOCKADDR address, DWORD addressLength, LPWSAPROTOCOL_INFOW protocolInfo,
                        wchar_t* addressString, LPDWORD addressStringLength);
