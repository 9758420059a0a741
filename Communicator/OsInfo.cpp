/*
 * Fills OsInfo from the system and renders it as JSON. collect() reads the version through
 * RtlGetVersion, looked up in ntdll at run time, and also reads the server flag, the native
 * architecture and the boot time. osName() looks up the major and minor version in one of two
 * fixed tables, chosen by isServer. Before collect(), toJson() renders the zero defaults, e.g.
 * "Unknown Windows version0, 0".
 */
#include "Communicator/OsInfo.h"

#include <ctime>
#include <map>
#include <utility>

#include "port/strings/Strings.h"
#include "port/system/ProcessUtilities.h"
#include "port/system/System.h"
#include "port/system/TimeUtilities.h"

namespace tavrin {

namespace {

using Version = std::pair<uint32_t, uint32_t>;

const std::map<Version, std::wstring>& workstationNames() {
    static const std::map<Version, std::wstring> names{
        {{10, 0}, L"Windows 10"}, {{6, 4}, L"Windows 10 Beta"}, {{6, 3}, L"Windows 8.1"},
        {{6, 2}, L"Windows 8"},   {{6, 1}, L"Windows 7"},       {{6, 0}, L"Windows Vista"},
        {{5, 2}, L"Windows XP 64bit"}, {{5, 1}, L"Windows XP"},
    };
    return names;
}

const std::map<Version, std::wstring>& serverNames() {
    static const std::map<Version, std::wstring> names{
        {{10, 0}, L"Windows Server 2016"},   {{6, 4}, L"Windows Server 10 Beta"}, {{6, 3}, L"Windows Server 2012 R2"},
        {{6, 2}, L"Windows Server 2012"},    {{6, 1}, L"Windows Server 2008 R2"}, {{6, 0}, L"Windows Server 2008"},
        {{5, 2}, L"Windows Server 2003"},    {{5, 0}, L"Windows 2000"},
    };
    return names;
}

using RtlGetVersionRoutine = NTSTATUS (*)(RTL_OSVERSIONINFOW*);

} // namespace

void OsInfo::collect() {
    // These are reset first, so a missing routine or a failing call leaves version 0.0 and service
    // pack 0.
    majorVersion = minorVersion = servicePack = 0;
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        if (auto routine = reinterpret_cast<RtlGetVersionRoutine>(GetProcAddress(ntdll, "RtlGetVersion"))) {
            OSVERSIONINFOEXW version{};
            version.dwOSVersionInfoSize = sizeof version;
            // Zero is the success status. The extended structure is passed so that the
            // service-pack number is filled too.
            if (routine(reinterpret_cast<RTL_OSVERSIONINFOW*>(&version)) == 0) {
                majorVersion = version.dwMajorVersion;
                minorVersion = version.dwMinorVersion;
                servicePack = version.wServicePackMajor;
            }
        }
    }
    isServer = isServerEdition();

    SYSTEM_INFO native{};
    GetNativeSystemInfo(&native);
    is64Bit = native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;

    // Whole seconds, 64-bit all the way.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // The uptime is divided by 10,000,000 into whole seconds; with now = 5,000 and up = 3,600, the
    // start is 1,400 seconds after the epoch.
    const int64_t up = static_cast<int64_t>(getSystemUptime() / 10000000ull);
    startTime = unixTimeToSystemTime(now - up);
}

std::wstring OsInfo::osName() const {
    const auto& names = isServer ? serverNames() : workstationNames();
    auto it = names.find({majorVersion, minorVersion});
    if (it != names.end()) return it->second;
    // No separator follows the prefix: version 11.0 on a workstation gives "Unknown Windows
    // version11, 0".
    return std::wstring(isServer ? L"Unknown Windows Server version" : L"Unknown Windows version") +
           std::to_wstring(majorVersion) + L", " + std::to_wstring(minorVersion);
}

web::json::value OsInfo::toJson() const {
    web::json::value json = web::json::value::object();
    json["os_name"] = web::json::value::string(utf16ToUtf8(osName()));
    json["os_revision"] = web::json::value::string(
        utf16ToUtf8(servicePack == 0 ? std::wstring(L"No ServicePack Installed") : L"ServicePack" + std::to_wstring(servicePack)));
    json["os_arch"] = web::json::value::string(is64Bit ? "64 bit" : "32 bit");
    json["os_start_time"] = web::json::value::string(utf16ToUtf8(toIso8601(startTime)));
    return json;
}

} // namespace tavrin
