// The network management API: the workstation query and the buffers it allocates.
#pragma once

#include "win/basetypes.h"

using NET_API_STATUS = DWORD;

#define NERR_Success 0u
#define NERR_WkstaNotStarted 2138u

#define PLATFORM_ID_NT 500u

struct WKSTA_INFO_100 {
    DWORD wki100_platform_id;
    wchar_t* wki100_computername;
    wchar_t* wki100_langroup; // the domain or workgroup
    DWORD wki100_ver_major;
    DWORD wki100_ver_minor;
};
using LPWKSTA_INFO_100 = WKSTA_INFO_100*;

// Level 100 only (ERROR_INVALID_LEVEL otherwise), this machine only (no name, ".", or its own name;
// ERROR_BAD_NETPATH otherwise). The machine takes part in a domain or workgroup only when its OS
// profile names one ([os] Domain); without one the workstation service is not running here and the
// answer is NERR_WkstaNotStarted. The buffer is freed with NetApiBufferFree.
NET_API_STATUS NetWkstaGetInfo(const wchar_t* serverName, DWORD level, LPBYTE* buffer);
NET_API_STATUS NetApiBufferFree(void* buffer);
