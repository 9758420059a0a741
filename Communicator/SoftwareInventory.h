// The software inventory: the applications installed for every user and for the machine, from the
// registry's uninstall entries and, for Windows Installer products, from the Windows Installer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "port/documents/IJSONSerializable.h"
#include "port/registry/RegKey.h"

namespace tavrin {

struct SoftwareInfo : IJSONSerializable {
    std::wstring name;
    std::wstring installedDate; // ISO 8601 time text, or empty
    uint32_t size = 0;          // "EstimatedSize" as stored (KiB), 0 when absent
    std::wstring version;
    std::wstring publisher;
    bool signed_ = false;       // always false

    // {"name", "installed_date" (only when not empty), "size", "version", "publisher", "signed": false}
    web::json::value toJson() const override;
};

class SoftwareInventory : public IJSONSerializable {
public:
    // Collects every entry; registry and Installer failures are log records, never exceptions.
    explicit SoftwareInventory(uint32_t maxCount);

    // {"applications": [...]}: the first entry always, then further ones while fewer than maxCount
    // are in the array (a maximum of 0 still gives one entry when any exists).
    web::json::value toJson() const override;
    // CRC-32C continued over every collected entry's serialised JSON (also those beyond maxCount).
    uint32_t crc() const { return crc_; }

    const std::vector<SoftwareInfo>& applications() const { return applications_; }
    uint32_t maxCount() const { return maxCount_; }

private:
    void enumerateUninstallKey(HKEY root, const std::wstring& path);
    void addEntry(RegKey& entry);
    void append(SoftwareInfo info);

    std::vector<SoftwareInfo> applications_;
    uint32_t maxCount_;
    uint32_t crc_ = 0;
};

} // namespace tavrin
