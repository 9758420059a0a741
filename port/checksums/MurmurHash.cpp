/*
 * Computes the first 64-bit half of MurmurHash3 x64-128. Each 16-byte block is mixed into two
 * running states, a tail of 0 to 15 bytes is folded in through a fall-through switch, and then the
 * length is added and both states are finalized. Words are loaded in host byte order, which the
 * code takes to be little-endian.
 */
#include "port/checksums/MurmurHash.h"

#include <cstring>

namespace {

// r must lie in 1..63, because a shift by 64 is undefined; the calls use only 27, 31 and 33.
inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline uint64_t fmix64(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v); // little-endian host
    return v;
}

} // namespace

uint64_t murmurHash64(const void* data, uint32_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // For example, length 37 gives two blocks and then a 5-byte tail at offset 32, which enters
    // case 5.
    const size_t blocks = length / 16;
    constexpr uint64_t c1 = 0x87c37b91114253d5ULL;
    constexpr uint64_t c2 = 0x4cf5ad432745937fULL;
    uint64_t h1 = 0x7c292b1c8165e520ULL;
    uint64_t h2 = 0x6ca91732a9616dfbULL;

    for (size_t i = 0; i < blocks; ++i) {
        uint64_t k1 = load64(bytes + 16 * i);
        uint64_t k2 = load64(bytes + 16 * i + 8);
        k1 *= c1;
        k1 = rotl(k1, 31);
        k1 *= c2;
        h1 ^= k1;
        h1 = rotl(h1, 27);
        h1 += h2;
        h1 = h1 * 5 + 0x52dce729;
        k2 *= c2;
        k2 = rotl(k2, 33);
        k2 *= c1;
        h2 ^= k2;
        h2 = rotl(h2, 31);
        h2 += h1;
        h2 = h2 * 5 + 0x38495ab5;
    }

    const uint8_t* tail = bytes + blocks * 16;
    uint64_t k1 = 0, k2 = 0;
    // Tail bytes 8 to 14 form k2 and bytes 0 to 7 form k1, little-endian; k2 is mixed only when
    // the tail has 9 or more bytes, and a length that is a multiple of 16 mixes nothing here.
    switch (length & 15) {
    case 15: k2 ^= static_cast<uint64_t>(tail[14]) << 48; [[fallthrough]];
    case 14: k2 ^= static_cast<uint64_t>(tail[13]) << 40; [[fallthrough]];
    case 13: k2 ^= static_cast<uint64_t>(tail[12]) << 32; [[fallthrough]];
    case 12: k2 ^= static_cast<uint64_t>(tail[11]) << 24; [[fallthrough]];
    case 11: k2 ^= static_cast<uint64_t>(tail[10]) << 16; [[fallthrough]];
    case 10: k2 ^= static_cast<uint64_t>(tail[9]) << 8; [[fallthrough]];
    case 9:
        k2 ^= static_cast<uint64_t>(tail[8]);
        k2 *= c2;
        k2 = rotl(k2, 33);
        k2 *= c1;
        h2 ^= k2;
        [[fallthrough]];
    case 8: k1 ^= static_cast<uint64_t>(tail[7]) << 56; [[fallthrough]];
    case 7: k1 ^= static_cast<uint64_t>(tail[6]) << 48; [[fallthrough]];
    case 6: k1 ^= static_cast<uint64_t>(tail[5]) << 40; [[fallthrough]];
    case 5: k1 ^= static_cast<uint64_t>(tail[4]) << 32; [[fallthrough]];
    case 4: k1 ^= static_cast<uint64_t>(tail[3]) << 24; [[fallthrough]];
    case 3: k1 ^= static_cast<uint64_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k1 ^= static_cast<uint64_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
        k1 ^= static_cast<uint64_t>(tail[0]);
        k1 *= c1;
        k1 = rotl(k1, 31);
        k1 *= c2;
        h1 ^= k1;
        break;
    default: break;
    }

    // Mixing in the length keeps apart inputs that differ only in trailing zero bytes.
    h1 ^= static_cast<uint64_t>(length);
    h2 ^= static_cast<uint64_t>(length);
    h1 += h2;
    h2 += h1;
    h1 = fmix64(h1);
    h2 = fmix64(h2);
    h1 += h2;
    h2 += h1;
    return h1;
}
