/*
 * Builds the installed-software list in its constructor. It walks the uninstall key, and on a
 * 64-bit system the 32-bit one, first for each user hive under HKEY_USERS and then for
 * HKEY_LOCAL_MACHINE, passing each subkey to addEntry. addEntry skips system components and
 * updates, and reads Windows Installer products through MsiGetProductInfoW with registry
 * fallbacks. Each record then goes to append, which extends a running checksum before storing it.
 * Failures are caught and logged per user, per key and per entry, so an unreadable entry drops
 * only itself.
 */
#include "Communicator/SoftwareInventory.h"

#include "Communicator/JsonChecksum.h"
#include "Communicator/OsInfo.h"
#include "port/errors/Win32Error.h"
#include "port/logging/Log.h"
#include "port/strings/Strings.h"
#include "port/system/TimeUtilities.h"
#include "win/msi.h"
#include "windows.h"

namespace tavrin {

namespace {

// The uninstall key paths: the native one and, on a 64-bit system, the 32-bit programs' one.
const std::wstring& uninstallPath() {
    static const std::wstring path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    return path;
}
const std::wstring& wow64UninstallPath() {
    static const std::wstring path = L"Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    return path;
}

// User-hive paths are cut to this many characters before they are opened.
constexpr size_t kMaxUserKeyPath = 259;
// The buffer holds 270 characters but the Installer is told 260.
constexpr DWORD kMsiValueRoom = 270;
constexpr DWORD kMsiValueLength = 260;

// A property of a Windows Installer product; empty unless the Installer answers it.
std::wstring productProperty(const std::wstring& productCode, const wchar_t* property) {
    wchar_t value[kMsiValueRoom] = {};
    DWORD length = kMsiValueLength;
    if (MsiGetProductInfoW(productCode.c_str(), property, value, &length) != ERROR_SUCCESS) return {};
    // The returned length excludes the null and is capped at 269, so the copy stays inside the
    // buffer.
    return std::wstring(value, std::min<DWORD>(length, kMsiValueRoom - 1));
}

std::wstring stringIfPresent(RegKey& key, const wchar_t* name) {
    return key.valueExists(name) ? key.getStringValue(name) : std::wstring();
}

std::wstring lastWriteText(RegKey& key) { return toIso8601(key.lastWriteTime()); }

} // namespace

web::json::value SoftwareInfo::toJson() const {
    web::json::value json = web::json::value::object();
    json["name"] = web::json::value::string(utf16ToUtf8(name));
    if (!installedDate.empty()) json["installed_date"] = web::json::value::string(utf16ToUtf8(installedDate));
    json["size"] = web::json::value::number(size);
    json["version"] = web::json::value::string(utf16ToUtf8(version));
    json["publisher"] = web::json::value::string(utf16ToUtf8(publisher));
    json["signed"] = web::json::value::boolean(false);
    return json;
}

SoftwareInventory::SoftwareInventory(uint32_t maxCount) : maxCount_(maxCount) {
    crc_ = 0;
    // Only the architecture is used here: it decides whether the 32-bit uninstall keys are also
    // walked.
    OsInfo os;
    os.collect();

    try {
        RegKey users(HKEY_USERS, L"");
        users.open(GENERIC_READ);
        LOG_INFO(L"Enumerating installed apps in HKCU");
        const DWORD count = users.subKeyCount();
        for (DWORD i = 0; i < count; ++i) {
            try {
                // A failure in one user's hive is logged and the loop moves on to the next user.
                RegKey user = users.subKey(i);
                user.open(GENERIC_READ);
                enumerateUninstallKey(HKEY_USERS, (user.path() + L"\\" + uninstallPath()).substr(0, kMaxUserKeyPath));
                if (os.is64Bit)
                    enumerateUninstallKey(HKEY_USERS,
                                          (user.path() + L"\\" + wow64UninstallPath()).substr(0, kMaxUserKeyPath));
            } catch (const win32::Win32Error& e) {
                LOG_ERROR(L"Failed to enumerate installed applications for a single user: %S", e.what());
            }
        }
    } catch (const win32::Win32Error& e) {
        LOG_ERROR(L"Failed to enumerate installed applications: %S", e.what());
    }

    try {
        LOG_INFO(L"Enumerating installed apps in HKLM");
        enumerateUninstallKey(HKEY_LOCAL_MACHINE, uninstallPath());
        if (os.is64Bit) enumerateUninstallKey(HKEY_LOCAL_MACHINE, wow64UninstallPath());
    } catch (const std::exception& e) {
        LOG_ERROR(L"Failed to enumerate installed applications for HKLM: %S", e.what());
    }
}

void SoftwareInventory::enumerateUninstallKey(HKEY root, const std::wstring& path) {
    LOG_INFO(L"Enumerating installed apps in: %s", path);
    RegKey key(root, path);
    try {
        // An uninstall key that cannot be opened is logged at INFO and skipped, not treated as an
        // error.
        key.open(GENERIC_READ);
    } catch (const win32::Win32Error& e) {
        LOG_INFO(L"Could not read %s: %S", path, e.what());
        return;
    }
    try {
        const DWORD count = key.subKeyCount();
        for (DWORD i = 0; i < count; ++i) {
            try {
                RegKey entry = key.subKey(i);
                entry.open(GENERIC_READ);
                addEntry(entry);
            } catch (const win32::Win32Error& e) {
                LOG_ERROR(L"Failed to read a specific app data: %S", e.what());
            }
        }
    } catch (const win32::Win32Error& e) {
        LOG_ERROR(L"Failed to enumerate installed apps: %S", e.what());
    }
}

void SoftwareInventory::addEntry(RegKey& entry) {
    // Entries marked as system components, and entries with ReleaseType or ParentKeyName, are left
    // out.
    if (entry.valueExists(L"SystemComponent") && entry.getDwordValue(L"SystemComponent") == 1) return;
    if (entry.valueExists(L"ReleaseType") || entry.valueExists(L"ParentKeyName")) return;

    SoftwareInfo info;
    if (entry.valueExists(L"WindowsInstaller") && entry.getDwordValue(L"WindowsInstaller") == 1) {
        // The entry's path is passed as the product code. Each property falls back to the entry's
        // own registry value when the Installer returns nothing.
        const std::wstring& productCode = entry.path();
        info.name = productProperty(productCode, L"InstalledProductName");
        if (info.name.empty()) info.name = productProperty(productCode, L"DisplayName");
        if (info.name.empty()) info.name = stringIfPresent(entry, L"DisplayName");
        // If the Installer gives no date, or dateToIso8601 turns it into empty text, the key's
        // last write time is used instead.
        info.installedDate = dateToIso8601(productProperty(productCode, L"InstallDate"));
        if (info.installedDate.empty()) info.installedDate = lastWriteText(entry);
        info.version = productProperty(productCode, L"VersionString");
        if (info.version.empty()) info.version = stringIfPresent(entry, L"DisplayVersion");
        info.publisher = productProperty(productCode, L"Publisher");
        if (info.publisher.empty()) info.publisher = stringIfPresent(entry, L"Publisher");
        if (entry.valueExists(L"EstimatedSize")) info.size = entry.getDwordValue(L"EstimatedSize");
        append(std::move(info));
        return;
    }

    // Other entries count only when they have both an uninstall command and a display name.
    if (!entry.valueExists(L"UninstallString") || !entry.valueExists(L"DisplayName")) return;
    info.name = entry.getStringValue(L"DisplayName");
    info.version = stringIfPresent(entry, L"DisplayVersion");
    if (entry.valueExists(L"InstallDate")) info.installedDate = dateToIso8601(entry.getStringValue(L"InstallDate"));
    if (info.installedDate.empty()) info.installedDate = lastWriteText(entry);
    if (entry.valueExists(L"EstimatedSize")) info.size = entry.getDwordValue(L"EstimatedSize");
    info.publisher = stringIfPresent(entry, L"Publisher");
    append(std::move(info));
}

void SoftwareInventory::append(SoftwareInfo info) {
    // The checksum continues in collection order, so the same entries in another order give
    // another value.
    crc_ = jsonChecksum(crc_, info.toJson());
    applications_.push_back(std::move(info));
}

web::json::value SoftwareInventory::toJson() const {
    web::json::value list = web::json::value::array();
    size_t n = 0;
    for (const auto& app : applications_) {
        // The n > 0 test lets the first entry through even when maxCount is 0. With maxCount 3 and
        // five entries, entries 0 to 2 are written.
        if (n > 0 && n >= maxCount_) break;
        list[n++] = app.toJson();
    }
    web::json::value json = web::json::value::object();
    json["applications"] = list;
    return json;
}

} // namespace tavrin
