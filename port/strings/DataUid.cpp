#include "port/strings/DataUid.h"

#include <cstring>
#include <stdexcept>

#include "windows.h"

DataUid DataUid::generate() {
    UUID uuid{};
    UuidCreate(&uuid);
    uint32_t w[4];
    std::memcpy(w, &uuid, sizeof w);
    return DataUid(w[0] ^ w[2], w[1] ^ w[3]);
}

std::wstring DataUid::toString() const {
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    wchar_t buffer[20];
    size_t n = 0;
    uint64_t v = value();
    do {
        buffer[n++] = kDigits[v & 0xF];
        v >>= 4;
    } while (v != 0);
    while (n < 8) buffer[n++] = L'0';
    return std::wstring(std::make_reverse_iterator(buffer + n), std::make_reverse_iterator(buffer));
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
    if (start + used != text.size() || value == 0) throw std::runtime_error("DataUidFromString, parse error");
    return DataUid::fromValue(value);
}
