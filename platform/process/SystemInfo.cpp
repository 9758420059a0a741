// System information: versions, the kernel32 version resource, computer names, processors, memory,
// power status, and shutdown requests.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/HostFiles.h"
#include "objects/KernelObject.h"
#include "win/process.h"
#include "host/machine.h"
#include "host/text.h"
#include "host/errors.h"
#include "host/process.h"

namespace platform {
namespace {

// Copies the OS profile into the caller's structure. The service-pack text is cut to 127
// characters so the 128-character field always keeps its terminator: a 200-character text keeps
// 127 characters and a zero. The extended fields are written only when the caller sized the
// structure as the extended form, since only then is that memory the caller's.
template <typename Info>
void fillVersion(Info* info, bool extended) {
    OsProfile p = osProfile();
    info->dwMajorVersion = p.majorVersion;
    info->dwMinorVersion = p.minorVersion;
    info->dwBuildNumber = p.buildNumber;
    info->dwPlatformId = p.platformId;
    std::wstring csd = p.csdVersion.substr(0, 127);
    std::wmemset(info->szCSDVersion, 0, 128);
    std::wmemcpy(info->szCSDVersion, csd.c_str(), csd.size());
    if (extended) {
        auto* ex = reinterpret_cast<OSVERSIONINFOEXW*>(info);
        ex->wServicePackMajor = p.servicePackMajor;
        ex->wServicePackMinor = p.servicePackMinor;
        ex->wSuiteMask = p.suiteMask;
        ex->wProductType = p.productType;
        ex->wReserved = 0;
    }
}

// Maps the VER_* relations onto a plain comparison. Any other value, including 0, VER_AND and
// VER_OR, gives false.
bool compareBy(ULONGLONG system, ULONGLONG wanted, int condition) {
    switch (condition) {
    case VER_EQUAL: return system == wanted;
    case VER_GREATER: return system > wanted;
    case VER_GREATER_EQUAL: return system >= wanted;
    case VER_LESS: return system < wanted;
    case VER_LESS_EQUAL: return system <= wanted;
    default: return false;
    }
}

// Each type bit owns a 3-bit slot of the mask, found from the bit's position. VER_BUILDNUMBER (4)
// is bit 2, so its condition sits in bits 6 to 8. Callers pass exactly one set bit.
int conditionOf(DWORDLONG mask, DWORD typeBit) {
    int index = __builtin_ctz(typeBit);
    return static_cast<int>((mask >> (index * 3)) & 7);
}

// ---- the version resource of kernel32.dll

constexpr size_t kFixedInfoOffset = 40;

// A bare name always matches. A name with a folder matches only in System32 or SysWOW64 under
// SystemRoot, which falls back to C:\Windows when the environment has none. So
// "C:\Windows\System32\KERNEL32.DLL" matches and "D:\kernel32.dll" does not.
bool isKernel32(const std::wstring& name) {
    size_t sep = name.find_last_of(L"\\/");
    std::wstring base = sep == std::wstring::npos ? name : name.substr(sep + 1);
    if (!iequals(base, L"kernel32.dll")) return false;
    if (sep == std::wstring::npos) return true;
    std::wstring folder = name.substr(0, sep);
    std::wstring systemRoot = environmentVariable(L"SystemRoot").value_or(L"C:\\Windows");
    return iequals(folder, systemRoot + L"\\System32") || iequals(folder, systemRoot + L"\\SysWOW64");
}

std::string kernel32VersionBlock() {
    OsProfile p = osProfile();
    DWORD revision = 0;
    try {
        // A missing or unparsable revision setting leaves the revision at 0.
        revision = static_cast<DWORD>(std::stoul(setting("os", "Revision", "0")));
    } catch (...) {
    }
    VS_FIXEDFILEINFO fixed{};
    fixed.dwSignature = 0xFEEF04BDu;
    fixed.dwStrucVersion = 0x00010000u;
    // Each version packs its high part into the upper 16 bits. Major 10, minor 0, build 19045 and
    // revision 5 give MS 0x000A0000 and LS (19045 << 16) | 5.
    fixed.dwFileVersionMS = (p.majorVersion << 16) | (p.minorVersion & 0xFFFF);
    fixed.dwFileVersionLS = (p.buildNumber << 16) | (revision & 0xFFFF);
    fixed.dwProductVersionMS = fixed.dwFileVersionMS;
    fixed.dwProductVersionLS = fixed.dwFileVersionLS;
    fixed.dwFileFlagsMask = 0x3F;
    fixed.dwFileOS = 0x00040004u; // NT, 32-bit Windows
    fixed.dwFileType = 2;         // a DLL
    // VS_VERSIONINFO: length, value length, type, the key "VS_VERSION_INFO" in UTF-16 with its
    // terminator, padding to 32 bits, then the fixed information.
    std::string block(kFixedInfoOffset + sizeof fixed, '\0');
    // The three 16-bit words are the whole block's length, the fixed part's length, and type 0 for
    // binary data.
    uint16_t header[3] = {static_cast<uint16_t>(block.size()), static_cast<uint16_t>(sizeof fixed), 0};
    std::memcpy(block.data(), header, sizeof header);
    std::string key = wideToUtf16le(L"VS_VERSION_INFO");
    // The key starts after the three header words. Its 15 UTF-16 characters plus a terminator end
    // at byte 38, and the block was zero-filled, so the terminator and the padding up to byte 40
    // are already zeros.
    std::memcpy(block.data() + 6, key.data(), key.size());
    std::memcpy(block.data() + kFixedInfoOffset, &fixed, sizeof fixed);
    return block;
}

// The version block of a file, or the error: only kernel32.dll has one.
bool versionBlockOf(const wchar_t* fileName, std::string& block) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (isKernel32(fileName)) {
        block = kernel32VersionBlock();
        return true;
    }
    // Any other file has no version resource. A file that exists reports a missing resource type;
    // a file that is absent, or whose path cannot be mapped, reports a missing file.
    DWORD e = 0;
    auto linux = toLinuxPath(fileName, &e);
    if (linux && ::access(linux->c_str(), F_OK) == 0) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    } else {
        SetLastError(ERROR_FILE_NOT_FOUND);
    }
    return false;
}

// ---- names

std::string hostName() {
    // The buffer is zeroed and one byte is held back, so the name stays terminated even when
    // gethostname truncates it.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// The DNS host and domain default to the host name split at its first dot, and settings can
// override each one. With "box.lan.corp", the host is "box", the domain is "lan.corp", and the
// fully qualified name (the default case) is "box.lan.corp". NetBIOS names come from the OS
// profile instead.
std::wstring computerName(COMPUTER_NAME_FORMAT format) {
    std::string host = hostName();
    size_t dot = host.find('.');
    std::string dnsHost = setting("os", "DnsHostname", dot == std::string::npos ? host : host.substr(0, dot));
    std::string dnsDomain = setting("os", "DnsDomain", dot == std::string::npos ? "" : host.substr(dot + 1));
    switch (format) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS: return osProfile().computerName;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname: return utf8ToWide(dnsHost);
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain: return utf8ToWide(dnsDomain);
    default: return utf8ToWide(dnsDomain.empty() ? dnsHost : dnsHost + "." + dnsDomain);
    }
}

// ---- processors, memory, power

std::string readSysFile(const std::string& path) {
    // Reads only the first line and strips trailing CRs and spaces. A missing file gives an empty
    // string.
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// The online processors: <sys>/devices/system/cpu/online, a list such as "0-3,6".
std::vector<unsigned> onlineCpus() {
    std::vector<unsigned> cpus;
    std::string list = readSysFile(hostSysPath("devices/system/cpu/online"));
    std::stringstream ss(list);
    std::string range;
    // Each comma-separated entry is either a range or a single number, and unparsable entries are
    // skipped. "0-3,6" gives 0, 1, 2, 3 and 6. The 4096 cap bounds a range's expansion.
    while (std::getline(ss, range, ',')) {
        unsigned a = 0, b = 0;
        if (std::sscanf(range.c_str(), "%u-%u", &a, &b) == 2) {
            for (unsigned c = a; c <= b && c < 4096; ++c) cpus.push_back(c);
        } else if (std::sscanf(range.c_str(), "%u", &a) == 1) {
            cpus.push_back(a);
        }
    }
    return cpus;
}

// A positive configured count wins. Otherwise the count of online processors is used, then
// sysconf, and 1 when even that fails.
DWORD processorCount() {
    std::string n = setting("os", "NumberOfProcessors", "");
    if (!n.empty()) {
        try {
            unsigned long v = std::stoul(n);
            if (v > 0) return static_cast<DWORD>(v);
        } catch (...) {
        }
    }
    size_t online = onlineCpus().size();
    if (online > 0) return static_cast<DWORD>(online);
    long configured = ::sysconf(_SC_NPROCESSORS_ONLN);
    return configured > 0 ? static_cast<DWORD>(configured) : 1;
}

// Fixed values of a 32-bit program are used: 4 KiB pages, 64 KiB allocation granularity, and its
// user address range.
void fillSystemInfo(SYSTEM_INFO* info, WORD architecture) {
    std::memset(info, 0, sizeof *info);
    info->wProcessorArchitecture = architecture;
    info->dwPageSize = 4096;
    info->lpMinimumApplicationAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(0x00010000));
    info->lpMaximumApplicationAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(0x7FFEFFFF));
    DWORD n = processorCount();
    info->dwNumberOfProcessors = n;
    // One bit per processor: 4 processors give 0xF. At 64 or more the mask is all ones, because
    // shifting by the type's width is undefined.
    info->dwActiveProcessorMask = n >= 64 ? ~DWORD_PTR(0) : ((DWORD_PTR(1) << n) - 1);
    info->dwProcessorType = architecture == PROCESSOR_ARCHITECTURE_AMD64 ? PROCESSOR_AMD_X8664 : PROCESSOR_INTEL_PENTIUM;
    info->dwAllocationGranularity = 65536;
    info->wProcessorLevel = 6;
}

// What the power-supply class of the host shows: the system's batteries (a device's own battery,
// scope "Device", such as a mouse's, is not the machine's) and the mains adapters.
struct PowerFacts {
    bool battery = false;      // a system battery is present
    bool charging = false;
    bool discharging = false;
    int percent = -1;          // mean charge of the batteries that report one; -1 when none does
    int level = -1;            // BatteryFlag bits from capacity_level when no charge is reported
    int mains = -1;            // -1 no mains adapter listed, else whether one is online
};

// A missing class folder yields the defaults. Each entry's type file decides its role, and entries
// that are neither Mains nor a present system battery are ignored.
PowerFacts powerFacts() {
    PowerFacts f;
    std::string folder = hostSysPath("class/power_supply");
    DIR* d = ::opendir(folder.c_str());
    if (!d) return f;
    int percentSum = 0, percentCount = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = folder + "/" + e->d_name + "/";
        std::string type = readSysFile(base + "type");
        if (type == "Mains") {
            // Listing any mains adapter makes mains 0, and any online adapter raises it to 1 for
            // good.
            if (f.mains < 0) f.mains = 0;
            if (readSysFile(base + "online") == "1") f.mains = 1;
            continue;
        }
        if (type != "Battery" || readSysFile(base + "scope") == "Device" || readSysFile(base + "present") == "0")
            continue;
        f.battery = true;
        std::string status = readSysFile(base + "status");
        if (status == "Charging") f.charging = true;
        if (status == "Discharging") f.discharging = true;
        std::string capacity = readSysFile(base + "capacity");
        char* end = nullptr;
        long c = std::strtol(capacity.c_str(), &end, 10);
        // Only an integer from 0 to 100 with nothing after it counts as a charge. Such a battery
        // skips capacity_level.
        if (!capacity.empty() && end && *end == '\0' && c >= 0 && c <= 100) {
            percentSum += static_cast<int>(c);
            ++percentCount;
            continue;
        }
        std::string level = readSysFile(base + "capacity_level");
        // Levels are combined with max, so the worst level seen wins: Critical (4) over Low (2)
        // over High or Full (1) over Normal (0).
        if (level == "Full" || level == "High") f.level = std::max(f.level, 1);
        else if (level == "Normal") f.level = std::max(f.level, 0);
        else if (level == "Low") f.level = std::max(f.level, 2);
        else if (level == "Critical") f.level = std::max(f.level, 4);
    }
    ::closedir(d);
    // Integer mean: batteries at 80 and 45 give 62.
    if (percentCount > 0) f.percent = percentSum / percentCount;
    return f;
}

bool isLocalMachine(const wchar_t* machineName) {
    // A null or empty name means this machine.
    if (!machineName || !*machineName) return true;
    std::wstring name = machineName;
    while (!name.empty() && name.front() == L'\\') name.erase(name.begin());
    // Leading backslashes are dropped first, so "\\BOX" compares as "BOX". Then ".", or any of the
    // three names compared case-insensitively, is local.
    return name == L"." || iequals(name, computerName(ComputerNameNetBIOS)) ||
           iequals(name, computerName(ComputerNameDnsHostname)) ||
           iequals(name, computerName(ComputerNameDnsFullyQualified));
}

// Escapes newlines, CRs and backslashes, so one request stays on one log line and the escapes can
// be undone.
std::string escapeLine(const std::wstring& text) {
    std::string out;
    for (char c : wideToUtf8(text)) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\\') out += "\\\\";
        else out.push_back(c);
    }
    return out;
}

} // namespace
} // namespace platform

using namespace platform;

BOOL GetVersionExW(OSVERSIONINFOW* info) {
    // Only the exact plain or extended size is accepted, and the extended fields are filled only
    // for the latter.
    if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                  info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    fillVersion(info, info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW));
    return TRUE;
}

NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* info) {
    if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                  info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)))
        return STATUS_INVALID_PARAMETER;
    fillVersion(info, info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW));
    return STATUS_SUCCESS;
}

// Each of the eight low type bits that is set has its 3-bit slot replaced by the condition.
// VER_MAJORVERSION (bit 1) with VER_GREATER_EQUAL (3) ORs in 3 << 3, that is 0x18. Other slots
// keep their values.
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) {
    for (int index = 0; index < 8; ++index) {
        if (!(typeMask & (1u << index))) continue;
        conditionMask &= ~(ULONGLONG(7) << (index * 3));
        conditionMask |= ULONGLONG(condition & 7) << (index * 3);
    }
    return conditionMask;
}

BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, DWORDLONG conditionMask) {
    // Only the eight defined type bits are allowed, and each requested one must carry a nonzero
    // condition.
    if (!info || typeMask == 0 || (typeMask & ~0xFFu)) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return FALSE;
    }
    for (int index = 0; index < 8; ++index)
        if ((typeMask & (1u << index)) && conditionOf(conditionMask, 1u << index) == 0) {
            SetLastError(ERROR_BAD_ARGUMENTS);
            return FALSE;
        }
    OsProfile p = osProfile();
    bool ok = true;
    // Major, minor and service-pack numbers: one hierarchical version.
    const DWORD versionBits[] = {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR, VER_SERVICEPACKMINOR};
    const ULONGLONG systemParts[] = {p.majorVersion, p.minorVersion, p.servicePackMajor, p.servicePackMinor};
    const ULONGLONG wantedParts[] = {info->dwMajorVersion, info->dwMinorVersion, info->wServicePackMajor,
                                     info->wServicePackMinor};
    int versionCondition = 0;
    ULONGLONG systemVersion = 0, wantedVersion = 0;
    for (int i = 0; i < 4; ++i) {
        if (!(typeMask & versionBits[i])) continue;
        if (!versionCondition) versionCondition = conditionOf(conditionMask, versionBits[i]);
        systemVersion = (systemVersion << 16) | (systemParts[i] & 0xFFFF);
        wantedVersion = (wantedVersion << 16) | (wantedParts[i] & 0xFFFF);
    }
    // A zero condition here means no version part was requested.
    if (versionCondition) ok = ok && compareBy(systemVersion, wantedVersion, versionCondition);
    if (typeMask & VER_BUILDNUMBER)
        ok = ok && compareBy(p.buildNumber, info->dwBuildNumber, conditionOf(conditionMask, VER_BUILDNUMBER));
    if (typeMask & VER_PLATFORMID)
        ok = ok && compareBy(p.platformId, info->dwPlatformId, conditionOf(conditionMask, VER_PLATFORMID));
    if (typeMask & VER_PRODUCT_TYPE)
        ok = ok && compareBy(p.productType, info->wProductType, conditionOf(conditionMask, VER_PRODUCT_TYPE));
    // VER_OR needs any one of the wanted suite bits; any other condition needs all of them.
    if (typeMask & VER_SUITENAME) {
        int c = conditionOf(conditionMask, VER_SUITENAME);
        WORD want = info->wSuiteMask;
        ok = ok && (c == VER_OR ? (p.suiteMask & want) != 0 : (p.suiteMask & want) == want);
    }
    if (!ok) {
        // Every failed comparison reports the same error, whichever part failed.
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileVersionInfoSizeW(const wchar_t* fileName, DWORD* handle) {
    // The handle output is always zeroed. A failure returns 0 with the error that versionBlockOf
    // set.
    if (handle) *handle = 0;
    std::string block;
    if (!versionBlockOf(fileName, block)) return 0;
    return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoW(const wchar_t* fileName, DWORD, DWORD size, void* data) {
    std::string block;
    // The block is rebuilt for each call, so it matches what the size query reported.
    if (!versionBlockOf(fileName, block)) return FALSE;
    if (!data || size < block.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(data, block.data(), block.size());
    return TRUE;
}

BOOL VerQueryValueW(const void* block, const wchar_t* subBlock, void** buffer, UINT* length) {
    if (!block || !subBlock || !buffer || !length) return FALSE;
    // Only the root query is answered. It returns the fixed part in place: a pointer into the
    // caller's block 40 bytes in, after its signature is checked.
    if (std::wcscmp(subBlock, L"\\") != 0) return FALSE;
    auto* bytes = static_cast<const uint8_t*>(block);
    uint32_t signature = 0;
    std::memcpy(&signature, bytes + kFixedInfoOffset, sizeof signature);
    if (signature != 0xFEEF04BDu) return FALSE;
    *buffer = const_cast<uint8_t*>(bytes + kFixedInfoOffset);
    *length = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, wchar_t* buffer, DWORD* size) {
    // Formats outside the enumeration fail before any name is built.
    if (!size || format < ComputerNameNetBIOS || format >= ComputerNameMax) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::wstring name = computerName(format);
    // An empty name succeeds with size 0, writing a terminator only when there is room for one.
    if (name.empty()) {
        if (buffer && *size > 0) buffer[0] = L'\0';
        *size = 0;
        return TRUE;
    }
    // On a short buffer the needed size includes the terminator; on success the size excludes it.
    // "BOX" with a size of 3 fails and asks for 4, and with 4 it succeeds and reports 3.
    if (!buffer || *size < name.size() + 1) {
        *size = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::wmemcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<DWORD>(name.size());
    return TRUE;
}

BOOL GetComputerNameW(wchar_t* buffer, DWORD* size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::wstring name = computerName(ComputerNameNetBIOS);
    // Same sizing as the extended call, but a short buffer reports ERROR_BUFFER_OVERFLOW instead
    // of ERROR_MORE_DATA.
    if (!buffer || *size < name.size() + 1) {
        *size = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::wmemcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<DWORD>(name.size());
    return TRUE;
}

void GetSystemInfo(SYSTEM_INFO* info) {
    // Always reports an Intel processor. Only the native query follows the profile's architecture.
    if (info) fillSystemInfo(info, PROCESSOR_ARCHITECTURE_INTEL);
}

void GetNativeSystemInfo(SYSTEM_INFO* info) {
    if (!info) return;
    std::wstring arch = osProfile().architecture;
    // AMD64 and x64 map to AMD64 and ARM64 maps to ARM64. Anything else, including an empty
    // profile value, maps to Intel.
    WORD a = iequals(arch, L"AMD64") || iequals(arch, L"x64") ? PROCESSOR_ARCHITECTURE_AMD64
             : iequals(arch, L"ARM64")                        ? PROCESSOR_ARCHITECTURE_ARM64
                                                              : PROCESSOR_ARCHITECTURE_INTEL;
    fillSystemInfo(info, a);
}

namespace {
// The default heap's handle: a value no handle table gives out.
HANDLE const kProcessHeap = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFE0000));
} // namespace

// Always returns the same fixed handle, the only one HeapCompact accepts.
HANDLE GetProcessHeap() { return kProcessHeap; }

SIZE_T HeapCompact(HANDLE heap, DWORD) {
    if (heap != kProcessHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    ::malloc_trim(0);
    SetLastError(ERROR_SUCCESS);
    return static_cast<SIZE_T>(::mallinfo2().fordblks);
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
    // The length must be set to the structure's exact size before the call.
    if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) {
        SetLastError(win32FromErrno(errno));
        return FALSE;
    }
    // A mem_unit of 0 counts as 1. Available memory is free plus buffer RAM.
    const ULONGLONG unit = info.mem_unit ? info.mem_unit : 1;
    ULONGLONG total = static_cast<ULONGLONG>(info.totalram) * unit;
    ULONGLONG avail = static_cast<ULONGLONG>(info.freeram + info.bufferram) * unit;
    const ULONGLONG swapTotal = static_cast<ULONGLONG>(info.totalswap) * unit;
    const ULONGLONG swapFree = static_cast<ULONGLONG>(info.freeswap) * unit;
    std::string configured = setting("os", "TotalPhysicalMemory", "");
    // A configured total replaces the real one and caps available memory at it. An unparsable
    // value is ignored.
    if (!configured.empty()) {
        try {
            total = std::stoull(configured);
            avail = std::min(avail, total);
        } catch (...) {
        }
    }
    status->ullTotalPhys = total;
    status->ullAvailPhys = avail;
    status->ullTotalPageFile = total + swapTotal;
    status->ullAvailPageFile = avail + swapFree;
    // The address space of a 32-bit program.
    status->ullTotalVirtual = 0x7FFE0000ull;
    status->ullAvailVirtual = 0x7FFE0000ull;
    status->ullAvailExtendedVirtual = 0;
    // Load is the used share in whole percent: 8 GiB total with 2 GiB available gives 75. A total
    // of zero gives 0.
    status->dwMemoryLoad = total ? static_cast<DWORD>((total - avail) * 100 / total) : 0;
    return TRUE;
}

BOOL GetSystemPowerStatus(SYSTEM_POWER_STATUS* status) {
    if (!status) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Base 0 lets settings be given in hex as "0x80". An empty or unparsable text falls back to
    // the computed value.
    auto num = [](const std::string& s, unsigned fallback) {
        try {
            return s.empty() ? fallback : static_cast<unsigned>(std::stoul(s, nullptr, 0));
        } catch (...) {
            return fallback;
        }
    };
    // No battery until one is found.
    unsigned ac = 1, flag = 128, percent = 255;
    // When either the flag or the AC setting is present, the host is not read at all, and any
    // unset field keeps the defaults: AC online, no battery, unknown charge.
    bool configured = !setting("power", "BatteryFlag", "").empty() || !setting("power", "ACLineStatus", "").empty();
    if (!configured) {
        PowerFacts f = powerFacts();
        if (f.battery) {
            if (f.percent >= 0) {
                percent = static_cast<unsigned>(f.percent);
                // Percent to flag: above 66 is high (1), below 5 critical (4), below 33 low (2),
                // otherwise 0. So 50 gives 0, 20 gives 2 and 3 gives 4.
                flag = f.percent > 66 ? 1 : f.percent < 5 ? 4 : f.percent < 33 ? 2 : 0;
            } else if (f.level >= 0) {
                flag = static_cast<unsigned>(f.level);
            } else {
                flag = 255; // a battery whose charge cannot be read
            }
            // The charging bit is never added to the unknown value 255.
            if (f.charging && flag != 255) flag |= 8;
        }
        // A listed mains adapter decides the AC state. With none listed, AC counts as offline only
        // while a battery is discharging.
        ac = f.mains >= 0 ? static_cast<unsigned>(f.mains) : (f.discharging ? 0 : 1);
    }
    status->ACLineStatus = static_cast<BYTE>(num(setting("power", "ACLineStatus", ""), ac));
    status->BatteryFlag = static_cast<BYTE>(num(setting("power", "BatteryFlag", ""), flag));
    status->BatteryLifePercent = static_cast<BYTE>(num(setting("power", "BatteryLifePercent", ""), percent));
    status->SystemStatusFlag = 0;
    status->BatteryLifeTime = 0xFFFFFFFFu;
    status->BatteryFullLifeTime = 0xFFFFFFFFu;
    return TRUE;
}

BOOL GetLogicalProcessorInformation(SYSTEM_LOGICAL_PROCESSOR_INFORMATION* buffer, DWORD* length) {
    if (!length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Cores keyed by (package, core), each with its logical processors.
    std::map<std::pair<int, int>, ULONG_PTR> cores;
    std::map<int, ULONG_PTR> packages;
    bool configured = !setting("os", "NumberOfProcessors", "").empty();
    // A configured processor count skips the host topology, so each of the first 64 processors
    // becomes its own core in package 0.
    std::vector<unsigned> cpus = configured ? std::vector<unsigned>{} : onlineCpus();
    if (cpus.empty()) {
        DWORD n = std::min<DWORD>(processorCount(), 64);
        for (DWORD i = 0; i < n; ++i) {
            cores[{0, static_cast<int>(i)}] |= ULONG_PTR(1) << i;
            packages[0] |= ULONG_PTR(1) << i;
        }
    } else {
        for (unsigned cpu : cpus) {
            // Processors at 64 or above are skipped, since each one needs a bit in the mask.
            if (cpu >= 64) continue;
            std::string topo = hostSysPath("devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/");
            int package = static_cast<int>(std::strtol(readSysFile(topo + "physical_package_id").c_str(), nullptr, 10));
            std::string coreText = readSysFile(topo + "core_id");
            // A missing core id makes the processor its own core. CPUs 0 to 3 with core ids 0, 1,
            // 0, 1 in package 0 give cores 0x5 and 0xA and package 0xF.
            int core = coreText.empty() ? static_cast<int>(cpu) : static_cast<int>(std::strtol(coreText.c_str(), nullptr, 10));
            cores[{package, core}] |= ULONG_PTR(1) << cpu;
            packages[package] |= ULONG_PTR(1) << cpu;
        }
    }
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records;
    // Core records come first, then package records, each in ascending key order from the maps.
    for (auto& [key, mask] : cores) {
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION r{};
        r.ProcessorMask = mask;
        r.Relationship = RelationProcessorCore;
        // Flag 1 marks a core that holds more than one logical processor.
        r.ProcessorCore.Flags = __builtin_popcountll(mask) > 1 ? 1 : 0;
        records.push_back(r);
    }
    for (auto& [package, mask] : packages) {
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION r{};
        r.ProcessorMask = mask;
        r.Relationship = RelationProcessorPackage;
        records.push_back(r);
    }
    DWORD needed = static_cast<DWORD>(records.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    // The needed byte count is always reported, whether the buffer fits or not.
    if (!buffer || *length < needed) {
        *length = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, records.data(), needed);
    *length = needed;
    return TRUE;
}

BOOL InitiateSystemShutdownExW(const wchar_t* machineName, const wchar_t* message, DWORD timeout,
                               BOOL forceAppsClosed, BOOL rebootAfterShutdown, DWORD reason) {
    // Only the local machine is accepted. The request is first appended as one line to
    // shutdown.log under the root, holding a UTC timestamp, pid, uid, flags, hex reason and
    // escaped message.
    if (!isLocalMachine(machineName)) {
        SetLastError(ERROR_BAD_NETPATH);
        return FALSE;
    }
    SYSTEMTIME now{};
    GetSystemTime(&now);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", now.wYear, now.wMonth, now.wDay,
                  now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    char fields[160];
    std::snprintf(fields, sizeof fields, " pid=%u uid=%u reboot=%d force=%d timeout=%u reason=0x%08X message=",
                  static_cast<unsigned>(::getpid()), static_cast<unsigned>(::getuid()), rebootAfterShutdown ? 1 : 0,
                  forceAppsClosed ? 1 : 0, static_cast<unsigned>(timeout), static_cast<unsigned>(reason));
    std::string line = std::string(stamp) + fields + escapeLine(message ? message : L"") + "\n";
    int fd = ::open(rootPath("shutdown.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastError(win32FromErrno(errno));
        return FALSE;
    }
    ssize_t written = ::write(fd, line.data(), line.size());
    // errno is saved before close, which could overwrite it. A short write with no error is
    // reported as EIO.
    int writeErrno = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(line.size())) {
        SetLastError(win32FromErrno(written < 0 ? writeErrno : EIO));
        return FALSE;
    }

    // Only a root whose settings name a power command acts on the request.
    std::string command = setting("settings", rebootAfterShutdown ? "RebootCommand" : "ShutdownCommand", "");
    if (command.empty()) return TRUE;
    std::istringstream words(command);
    std::vector<std::wstring> args;
    std::string word;
    while (words >> word) args.push_back(utf8ToWide(word));
    args[0] = toWindowsPath(wideToUtf8(args[0]));
    std::wstring commandLine = joinWindowsCommandLine(args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si,
                        &pi))
        return FALSE;
    // Both handles are closed at once and TRUE is returned without waiting for the command to
    // finish.
    DWORD ignored = 0;
    closeHandle(pi.hThread, ObjectType::Other, &ignored);
    closeHandle(pi.hProcess, ObjectType::Other, &ignored);
    return TRUE;
}
