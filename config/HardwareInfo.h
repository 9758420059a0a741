// The machine's hardware: the identifier of the machine that the agent identifier is made of, and
// the hardware summary of the machine inventories.
#pragma once

#include <cstdint>
#include <string>

#include "port/documents/IJSONSerializable.h"

namespace tavrin {

class HardwareInfo : public IJSONSerializable {
public:
    // The lower-case hexadecimal SHA-1 of the UTF-16LE texts of Win32_ComputerSystemProduct's
    // IdentifyingNumber and UUID (each when it is a string) and of the registry's MachineGuid, in
    // that order. Computed anew on each call; WMI failures and a missing MachineGuid throw
    // win32::Win32Error (after the exception record).
    static std::wstring generateUUID();

    // Inventory side: fills every field from the system. A power or memory query that fails is an
    // ERROR record and its defaults (the type from the product type, memory 0); a failing
    // computer-system query gives the model "Unknown". Never throws for a failing system call.
    void collect();
    // {"total_memory": MiB, "model_name", "machine_type": "desktop" | "laptop" | "server", "cpu_id",
    //  "cpu_count", "core_count"}
    web::json::value toJson() const override;

    int32_t machineType = 0; // 0 desktop, 1 laptop, 2 server
    std::wstring modelName;  // "<manufacturer> - <model>", or "Unknown"
    std::wstring cpuId;      // the processor brand text
    uint32_t coreCount = 0;  // processors that the system information reports (goes out as "core_count")
    uint32_t cpuCount = 0;   // logical processors of the processor-core records (goes out as "cpu_count")
    uint64_t totalMemory = 0;
};

} // namespace tavrin
