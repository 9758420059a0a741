// The checksum of inventory texts: CRC-32C over the UTF-16LE bytes (two per UTF-16 unit, no
// terminator) of the text that the JSON library serialises from a value.
#pragma once

#include <cstdint>
#include <string>

#include <cpprest/json.h>

namespace tavrin {

// The UTF-16LE bytes of a wide text: characters above U+FFFF become surrogate pairs.
std::string utf16leBytes(const std::wstring& text);
// Crc32c continued from `previous` (0 to start) over the serialised value's UTF-16LE bytes.
uint32_t jsonChecksum(uint32_t previous, const web::json::value& value);

} // namespace tavrin
