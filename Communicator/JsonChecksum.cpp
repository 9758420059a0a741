/*
 * Re-encodes the JSON library's serialised text as UTF-16LE bytes and runs Crc32c over them;
 * previous lets several values chain into one checksum.
 */
#include "Communicator/JsonChecksum.h"

#include "port/checksums/Crc32c.h"
#include "port/strings/Strings.h"

namespace tavrin {

std::string utf16leBytes(const std::wstring& text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    auto unit = [&](uint32_t u) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>((u >> 8) & 0xFF));
    };
    for (wchar_t c : text) {
        uint32_t cp = static_cast<uint32_t>(c);
        // Reached only where wchar_t holds 32-bit code points. For U+1F600, cp becomes 0xF600,
        // which gives the units 0xD83D and 0xDE00.
        if (cp > 0xFFFF && cp <= 0x10FFFF) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp > 0x10FFFF ? 0xFFFD : cp);
        }
    }
    return bytes;
}

uint32_t jsonChecksum(uint32_t previous, const web::json::value& value) {
    // The JSON library serialises to UTF-8 here; the checksum is taken over the UTF-16 text.
    const std::string bytes = utf16leBytes(utf8ToUtf16(value.serialize()));
    return Crc32c(previous, bytes.data(), bytes.size());
}

} // namespace tavrin
