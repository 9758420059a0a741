// The 64-bit identifier of graph items, threats and command groups.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct DataUid {
    uint32_t low = 0;
    uint32_t high = 0;

    DataUid() = default;
    DataUid(uint32_t lowHalf, uint32_t highHalf) : low(lowHalf), high(highHalf) {}
    static DataUid fromValue(uint64_t value) {
        return DataUid(static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32));
    }

    // A new random identifier (from a version-4 UUID: low = w0 ^ w2, high = w1 ^ w3).
    static DataUid generate();

    uint64_t value() const { return (static_cast<uint64_t>(high) << 32) | low; }
    // The null identifier (0) means "unset".
    bool isNull() const { return low == 0 && high == 0; }
    // Upper-case hexadecimal, at least 8 digits: 00001234, 100000000.
    std::wstring toString() const;
    // Sets this identifier once: copies other when this one is null or already equal to it;
    // otherwise std::runtime_error "object cannot be overwritten".
    void assign(const DataUid& other);

    friend bool operator==(const DataUid& a, const DataUid& b) { return a.low == b.low && a.high == b.high; }
    friend bool operator!=(const DataUid& a, const DataUid& b) { return !(a == b); }
    friend bool operator<(const DataUid& a, const DataUid& b) { return a.value() < b.value(); }
};

// Parses an identifier from the management server: 12 to 18 characters, an optional "0x",
// hexadecimal digits, non-zero. std::runtime_error "DataUidFromString, input error" for a bad
// length, "DataUidFromString, parse error" for a text not consumed whole or a zero value; the
// standard conversion's std::invalid_argument / std::out_of_range pass through.
DataUid DataUidFromString(const std::wstring& text);

template <>
struct std::hash<DataUid> {
    size_t operator()(const DataUid& id) const noexcept { return std::hash<uint64_t>()(id.value()); }
};
