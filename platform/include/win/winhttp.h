// WinHTTP: the machine's default proxy setting (what "netsh winhttp set proxy" writes). Not part of
// windows.h, as on Windows: include "win/winhttp.h".
#pragma once

#include "win/basetypes.h"

using HGLOBAL = void*;

// Memory that an API hands out for the caller to free with GlobalFree.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL GlobalFree(HGLOBAL mem);
#define GMEM_FIXED 0x0000u
#define GMEM_ZEROINIT 0x0040u
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

#define WINHTTP_ACCESS_TYPE_DEFAULT_PROXY 0u
#define WINHTTP_ACCESS_TYPE_NO_PROXY 1u
#define WINHTTP_ACCESS_TYPE_NAMED_PROXY 3u

struct WINHTTP_PROXY_INFO {
    DWORD dwAccessType;
    wchar_t* lpszProxy;       // GlobalAlloc'ed, or null
    wchar_t* lpszProxyBypass; // GlobalAlloc'ed, or null
};
using LPWINHTTP_PROXY_INFO = WINHTTP_PROXY_INFO*;

// Reads the value "WinHttpSettings" (REG_BINARY) of
// HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Internet Settings\Connections. No value: direct
// access (WINHTTP_ACCESS_TYPE_NO_PROXY, no texts). A named proxy gives WINHTTP_ACCESS_TYPE_NAMED_PROXY
// with the proxy list and the bypass list (null when empty), freed by the caller with GlobalFree.
// A value that is not in the setting's format fails with ERROR_INVALID_DATA; a null argument with
// ERROR_INVALID_PARAMETER.
BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* proxyInfo);
