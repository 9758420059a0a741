// Test equipment: registry keys and values written straight into the machine root's store (text as
// UTF-16LE, stored with its terminator), so that fixtures do not depend on the byte counts of the
// Reg* functions. Full names such as L"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor". Writing the machine's
// keys needs an administrator of the root. Each returns the Win32 error code.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

uint32_t registryCreateKey(const std::wstring& fullName);
uint32_t registrySetString(const std::wstring& fullName, const std::wstring& valueName, const std::wstring& text);
uint32_t registrySetDword(const std::wstring& fullName, const std::wstring& valueName, uint32_t value);
// The key's last-write time (FILETIME value), 0 when it cannot be read.
uint64_t registryLastWrite(const std::wstring& fullName);

} // namespace testsupport
