// The platform's one hexadecimal encoder: values and bytes as digits, in lower or upper case, into
// narrow or wide text (names of backing files, registry files, GUIDs, SIDs, CryptBinaryToStringW).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::hex {

enum class Case { Lower, Upper };

// Appends the `digits` lowest hexadecimal digits of value, the most significant first.
template <typename Text>
void appendDigits(Text& out, uint64_t value, int digits, Case letters = Case::Lower) {
    const char* set = letters == Case::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i)
        out.push_back(static_cast<typename Text::value_type>(set[(value >> (4 * i)) & 0xF]));
}

// Appends two digits for each byte, in memory order.
template <typename Text>
void appendBytes(Text& out, const void* bytes, size_t count, Case letters = Case::Lower) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < count; ++i) appendDigits(out, b[i], 2, letters);
}

} // namespace platform::hex
