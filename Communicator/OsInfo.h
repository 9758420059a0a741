// The operating-system summary of the machine inventories: name, service pack, architecture and
// start time.
#pragma once

#include <cstdint>
#include <string>

#include "port/documents/IJSONSerializable.h"
#include "windows.h"

namespace tavrin {

class OsInfo : public IJSONSerializable {
public:
    // Fills every field from the system; a failing system call leaves its fields 0 / false.
    void collect();
    // The version's name: "Windows 10", "Windows Server 2012 R2", ...; for a version without one,
    // "Unknown Windows version" or "Unknown Windows Server version" followed by "<major>, <minor>".
    std::wstring osName() const;
    // {"os_name", "os_revision", "os_arch", "os_start_time"}
    web::json::value toJson() const override;

    uint32_t minorVersion = 0;
    uint32_t majorVersion = 0;
    uint32_t servicePack = 0; // the major service-pack number
    bool isServer = false;
    bool is64Bit = false;     // the native processor architecture is x64
    SYSTEMTIME startTime{};   // UTC
};

} // namespace tavrin
