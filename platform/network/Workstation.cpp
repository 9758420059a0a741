// NetWkstaGetInfo over the machine's OS profile, and the network API's buffers.
#include <cstdlib>
#include <cstring>

#include "win/errors.h"
#include "win/netapi.h"
#include "win/process.h"
#include "host/machine.h"
#include "host/text.h"

namespace {

bool localServer(const wchar_t* name) {
    if (!name || !*name) return true;
    std::wstring n = name;
    while (!n.empty() && n.front() == L'\\') n.erase(n.begin());
    if (n == L".") return true;
    wchar_t own[256];
    DWORD size = 256;
    return GetComputerNameExW(ComputerNameNetBIOS, own, &size) && platform::iequals(n, std::wstring(own, size));
}

// One allocation holding the record and its texts, freed by NetApiBufferFree.
WKSTA_INFO_100* makeInfo(const std::wstring& computer, const std::wstring& domain) {
    size_t texts = (computer.size() + 1 + domain.size() + 1) * sizeof(wchar_t);
    auto* block = static_cast<BYTE*>(std::malloc(sizeof(WKSTA_INFO_100) + texts));
    if (!block) return nullptr;
    auto* info = reinterpret_cast<WKSTA_INFO_100*>(block);
    auto* text = reinterpret_cast<wchar_t*>(block + sizeof(WKSTA_INFO_100));
    std::wmemcpy(text, computer.c_str(), computer.size() + 1);
    info->wki100_computername = text;
    text += computer.size() + 1;
    std::wmemcpy(text, domain.c_str(), domain.size() + 1);
    info->wki100_langroup = text;
    platform::OsProfile os = platform::osProfile();
    info->wki100_platform_id = PLATFORM_ID_NT;
    info->wki100_ver_major = os.majorVersion;
    info->wki100_ver_minor = os.minorVersion;
    return info;
}

} // namespace

NET_API_STATUS NetWkstaGetInfo(const wchar_t* serverName, DWORD level, LPBYTE* buffer) {
    if (!buffer) return ERROR_INVALID_PARAMETER;
    *buffer = nullptr;
    if (!localServer(serverName)) return ERROR_BAD_NETPATH;
    if (level != 100) return ERROR_INVALID_LEVEL;
    std::string domain = platform::setting("os", "Domain", "");
    if (domain.empty()) return NERR_WkstaNotStarted;
    WKSTA_INFO_100* info = makeInfo(platform::osProfile().computerName, platform::utf8ToWide(domain));
    if (!info) return ERROR_NOT_ENOUGH_MEMORY;
    *buffer = reinterpret_cast<LPBYTE>(info);
    return NERR_Success;
}

NET_API_STATUS NetApiBufferFree(void* buffer) {
    std::free(buffer);
    return NERR_Success;
}
