// The machine's hardware. Here: the identifier of the machine that the agent identifier is made
// of; the inventory side of the machine's hardware extends this class.
#pragma once

#include <string>

namespace tavrin {

class HardwareInfo {
public:
    // The lower-case hexadecimal SHA-1 of the UTF-16LE texts of Win32_ComputerSystemProduct's
    // IdentifyingNumber and UUID (each when it is a string) and of the registry's MachineGuid, in
    // that order. Computed anew on each call; WMI failures and a missing MachineGuid throw
    // win32::Win32Error (after the exception record).
    static std::wstring generateUUID();
};

} // namespace tavrin
