#include "Sha1.h"

#include <cpuid.h>
#include <cstring>
#include <immintrin.h>

namespace {

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t loadBigEndian(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

} // namespace

void Sha1BlocksPortable(uint32_t state[5], const uint8_t* data, size_t blocks) {
    for (; blocks; --blocks, data += 64) {
        uint32_t w[80];
        for (int t = 0; t < 16; ++t) w[t] = loadBigEndian(data + 4 * t);
        for (int t = 16; t < 80; ++t) w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        for (int t = 0; t < 80; ++t) {
            uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            uint32_t temp = rol(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rol(b, 30);
            b = a;
            a = temp;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

namespace {

#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// One group of four rounds with the processor's SHA instructions. msg[k % 4] holds the message
// words 4k-16..4k-13 on entry (k >= 4) and words 4k..4k+3 afterwards; `prev` is the state before
// the previous group, from which sha1nexte derives this group's E.
template <int K>
SHA_TARGET __attribute__((always_inline)) inline void shaGroup(__m128i& abcd, __m128i& prev, __m128i* msg) {
    if constexpr (K >= 4) {
        __m128i t = _mm_sha1msg1_epu32(msg[K % 4], msg[(K + 1) % 4]);
        t = _mm_xor_si128(t, msg[(K + 2) % 4]);
        msg[K % 4] = _mm_sha1msg2_epu32(t, msg[(K + 3) % 4]);
    }
    __m128i e = _mm_sha1nexte_epu32(prev, msg[K % 4]);
    prev = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e, K / 5);
}

template <int... K>
SHA_TARGET __attribute__((always_inline)) inline void shaGroups(__m128i& abcd, __m128i& prev, __m128i* msg) {
    (shaGroup<K>(abcd, prev, msg), ...);
}

} // namespace

SHA_TARGET void Sha1BlocksShaExtensions(uint32_t state[5], const uint8_t* data, size_t blocks) {
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; blocks; --blocks, data += 64) {
        const __m128i abcdSaved = abcd;
        const __m128i eSaved = e0;
        __m128i msg[4];
        for (int i = 0; i < 4; ++i)
            msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
        // Group 0 takes E from the saved state directly.
        __m128i e = _mm_add_epi32(e0, msg[0]);
        __m128i prev = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
        shaGroups<1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19>(abcd, prev, msg);
        e0 = _mm_sha1nexte_epu32(prev, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

namespace {

bool processorHasShaExtensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = b & (1u << 29);
    return ssse3 && sse41 && sha;
}

} // namespace

bool Sha1UsesShaExtensions() {
    static const bool has = processorHasShaExtensions();
    return has;
}

void Sha1Blocks(uint32_t state[5], const uint8_t* data, size_t blocks) {
    if (Sha1UsesShaExtensions())
        Sha1BlocksShaExtensions(state, data, blocks);
    else
        Sha1BlocksPortable(state, data, blocks);
}

void Sha1Transform(uint32_t state[5], const uint8_t block[64]) { Sha1Blocks(state, block, 1); }

void Sha1Compute(const uint8_t* data, uint32_t length, uint32_t state[5]) {
    state[0] = 0x67452301;
    state[1] = 0xEFCDAB89;
    state[2] = 0x98BADCFE;
    state[3] = 0x10325476;
    state[4] = 0xC3D2E1F0;
    const size_t whole = length / 64;
    Sha1Blocks(state, data, whole);

    // The tail, the 0x80 marker, zeros and the bit count: one final block, or two when fewer
    // than nine bytes are left in the first.
    uint8_t last[128];
    const size_t rest = length % 64;
    memset(last, 0, sizeof last);
    if (rest) memcpy(last, data + whole * 64, rest);
    last[rest] = 0x80;
    const size_t finalBytes = rest + 9 <= 64 ? 64 : 128;
    const uint64_t bits = uint64_t(length) * 8;
    for (int i = 0; i < 8; ++i) last[finalBytes - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    Sha1Blocks(state, last, finalBytes / 64);
}

void Sha1Digest(const uint8_t* data, uint32_t length, ImageDigest* digest) {
    memset(digest, 0, sizeof *digest);
    uint32_t state[5];
    Sha1Compute(data, length, state);
    uint8_t* out = reinterpret_cast<uint8_t*>(digest->words);
    for (int i = 0; i < 5; ++i) {
        out[4 * i] = static_cast<uint8_t>(state[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(state[i]);
    }
}

bool AreHashesEqual(const ImageDigest* a, const ImageDigest* b) {
    return a->words[0] == b->words[0] && a->words[1] == b->words[1] && a->words[2] == b->words[2] &&
           a->words[3] == b->words[3] && a->words[4] == b->words[4];
}
