/*
 * Computes CRC-32C with either the SSE4.2 crc32 instruction or slicing-by-four lookup tables, and
 * both invert the value on entry and exit so that passing a previous result continues a checksum.
 * The header's inline Crc32c calls through an atomic function pointer that starts at a selector.
 * The selector checks CPUID, stores the matching routine and runs it, so calls made before static
 * initialization still work. A static initializer in this file also selects once at load.
 */
#include "port/checksums/Crc32c.h"

#include <nmmintrin.h>

#include <array>
#include <cstring>

#include "windows.h"

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;

using Tables = std::array<std::array<uint32_t, 256>, 4>;

// Table s gives the remainder of a byte followed by s zero bytes, so tableWord folds four bytes
// with four lookups.
constexpr Tables makeTables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (size_t s = 1; s < 4; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}

constexpr Tables kTables = makeTables();

inline uint32_t tableByte(uint32_t c, uint8_t b) { return (c >> 8) ^ kTables[0][(c ^ b) & 0xFF]; }

// The first byte of the stream, which is the word's low byte on this little-endian host, has three
// bytes after it and so uses table 3.
inline uint32_t tableWord(uint32_t c, const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    c ^= w;
    return kTables[3][c & 0xFF] ^ kTables[2][(c >> 8) & 0xFF] ^ kTables[1][(c >> 16) & 0xFF] ^ kTables[0][c >> 24];
}

uint32_t selectAndRun(uint32_t crc, const void* data, size_t length) {
    selectCrc32c();
    return Crc32c(crc, data, length);
}

// Chosen before main when this file is linked in; the lazy selector covers calls made earlier.
[[maybe_unused]] const bool g_selectedAtStart = (selectCrc32c(), true);

} // namespace

namespace crc32cdetail {
std::atomic<Crc32cRoutine> routine{&selectAndRun};
}

// Truncating to 32 bits loses nothing, because the 64-bit instruction leaves the upper half zero.
__attribute__((target("sse4.2"))) uint32_t crc32cHardware(uint32_t crc, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t c = ~crc;
    while (length >= 16) {
        uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        c = _mm_crc32_u64(c, a);
        c = _mm_crc32_u64(c, b);
        p += 16;
        length -= 16;
    }
    if (length >= 8) {
        uint64_t a;
        std::memcpy(&a, p, 8);
        c = _mm_crc32_u64(c, a);
        p += 8;
        length -= 8;
    }
    uint32_t c32 = static_cast<uint32_t>(c);
    while (length--) c32 = _mm_crc32_u8(c32, *p++);
    return ~c32;
}

uint32_t crc32cTable(uint32_t crc, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t c = ~crc;
    // Alignment affects only speed; for example, an address ending in 9 takes 7 single bytes
    // first.
    while (length && (reinterpret_cast<uintptr_t>(p) & 15) != 0) {
        c = tableByte(c, *p++);
        --length;
    }
    while (length >= 16) {
        c = tableWord(c, p);
        c = tableWord(c, p + 4);
        c = tableWord(c, p + 8);
        c = tableWord(c, p + 12);
        p += 16;
        length -= 16;
    }
    if (length >= 8) {
        c = tableWord(c, p);
        c = tableWord(c, p + 4);
        p += 8;
        length -= 8;
    }
    while (length--) c = tableByte(c, *p++);
    return ~c;
}

bool hasSse42() {
    int regs[4] = {};
    __cpuid(regs, 1);
    return (regs[2] & (1 << 20)) != 0;
}

// Relaxed order is enough because both routines give the same results, so a thread that still sees
// the selector only selects again.
void selectCrc32c() {
    crc32cdetail::routine.store(hasSse42() ? &crc32cHardware : &crc32cTable, std::memory_order_relaxed);
}
