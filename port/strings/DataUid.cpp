/*
 * Creates, prints and parses DataUid values. generate folds a new UUID into the two 32-bit halves.
 * toString prints upper-case hexadecimal trimmed of leading zeros down to eight digits.
 * DataUidFromString reads hexadecimal text back and refuses zero.
 */
#include "port/strings/DataUid.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "port/strings/Strings.h"
#include "windows.h"

DataUid DataUid::generate() {
    UUID uuid{};
    UuidCreate(&uuid);
    uint32_t w[4];
    std::memcpy(w, &uuid, sizeof w);
    return DataUid(w[0] ^ w[2], w[1] ^ w[3]);
}

std::wstring DataUid::toString() const {
    const uint64_t v = value();
    uint8_t bytes[8];
    // Most significant byte first, so the digits read as the number.
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    std::wstring digits = hexEncode(bytes, sizeof bytes);
    for (auto& c : digits)
        if (c >= L'a' && c <= L'f') c = static_cast<wchar_t>(c - L'a' + L'A');
    constexpr size_t kShortest = 8;
    // For 0x1234 the 16 digits have 12 leading zeros, and min(12, 16 - 8) = 8 gives 00001234. For
    // 0, find_first_not_of gives npos, and the min still keeps eight zeros.
    return digits.substr(std::min(digits.find_first_not_of(L'0'), digits.size() - kShortest));
}

void DataUid::assign(const DataUid& other) {
    if (!isNull() && *this != other) throw std::runtime_error("object cannot be overwritten");
    *this = other;
}

DataUid DataUidFromString(const std::wstring& text) {
    if (text.size() < 12 || text.size() > 18) throw std::runtime_error("DataUidFromString, input error");
    const size_t start = (text.size() >= 2 && text[0] == L'0' && text[1] == L'x') ? 2 : 0;
    const std::wstring digits = text.substr(start);
    size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(digits, &used, 16);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoull argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoull argument out of range");
    }
    // The text after any 0x must be consumed whole. Zero is refused because it means unset.
    if (start + used != text.size() || value == 0) throw std::runtime_error("DataUidFromString, parse error");
    return DataUid::fromValue(value);
}
