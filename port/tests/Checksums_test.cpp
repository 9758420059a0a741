/*
 * Checks the CRC-32C routines against fixed values and against one another, the 64-bit Murmur hash
 * against values computed elsewhere, and the SHA1 object's digest and reset. crc32cTable serves as
 * the reference, and crc32cHardware is only called where hasSse42 reports support. All three CRC
 * routines share the Crc32cRoutine signature, so one loop can drive them. Continuation is tested
 * by passing one call's result as the next call's starting value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "port/checksums/Crc32c.h"
#include "port/checksums/MurmurHash.h"
#include "port/checksums/SHA1.h"
#include "port/strings/Strings.h"

namespace {
// A fixed seed gives the same bytes on each run, so a failing offset or split can be reproduced.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

// hexEncode returns UTF-16 text, and converting it lets the digests compare with the narrow
// literals below.
std::string hex(const std::vector<uint8_t>& v) { return utf16ToUtf8(hexEncode(v)); }
} // namespace

TEST(Crc32c, CheckValueAndEmptyInput) {
    const char* digits = "123456789";
    EXPECT_EQ(Crc32c(0, digits, 9), 0xE3069283u);
    EXPECT_EQ(crc32cTable(0, digits, 9), 0xE3069283u);
    if (hasSse42()) {
        EXPECT_EQ(crc32cHardware(0, digits, 9), 0xE3069283u);
    }
    // A null pointer with length 0 is accepted, and no bytes from a start of 0 give 0.
    EXPECT_EQ(Crc32c(0, nullptr, 0), 0u);
    EXPECT_EQ(crc32cTable(0, "", 0), 0u);
    // 32 zero bytes and 32 0xFF bytes: the standard CRC-32C test vectors.
    std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF);
    EXPECT_EQ(crc32cTable(0, zeros.data(), 32), 0x8A9136AAu);
    EXPECT_EQ(crc32cTable(0, ones.data(), 32), 0x62A8AB43u);
}

TEST(Crc32c, BothRoutinesAgreeOverEveryOffsetAndLength) {
    if (!hasSse42()) GTEST_SKIP() << "no SSE4.2 on this processor";
    // The 16 spare bytes let every offset from 0 to 15 still read 300 bytes, so each alignment is
    // paired with every length.
    auto data = randomBytes(16 + 300, 7);
    for (size_t offset = 0; offset < 16; ++offset)
        for (size_t length = 0; length <= 300; ++length)
            ASSERT_EQ(crc32cHardware(0x1234567u, data.data() + offset, length),
                      crc32cTable(0x1234567u, data.data() + offset, length))
                << "offset " << offset << " length " << length;
}

TEST(Crc32c, ContinuingEqualsOnePass) {
    auto data = randomBytes(1000, 11);
    // For split 333 the first call covers bytes 0 to 332, and its result starts the second call
    // over bytes 333 to 999. The ends 0 and 1000 each make one of the two calls empty.
    for (size_t split : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(333), size_t(999), size_t(1000)}) {
        for (Crc32cRoutine routine : {&crc32cTable, &crc32cHardware, &Crc32c}) {
            if (routine == &crc32cHardware && !hasSse42()) continue;
            uint32_t whole = routine(0, data.data(), data.size());
            uint32_t first = routine(0, data.data(), split);
            EXPECT_EQ(routine(first, data.data() + split, data.size() - split), whole) << split;
        }
    }
}

TEST(MurmurHash64, MatchesIndependentlyComputedValues) {
    // Computed with a separate implementation of MurmurHash3 x64-128 started from the product's
    // fixed state (the same implementation gives the published values for seed 0).
    std::vector<uint8_t> seq(33);
    for (size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<uint8_t>(i);
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    struct Case {
        const void* data;
        uint32_t length;
        uint64_t want;
    } cases[] = {
        {"", 0, 0xf54e6b0414961ae4ULL},        {"a", 1, 0xa5ae63da24a87b4aULL},
        {"hello", 5, 0x1a26c5ab62579c21ULL},   {seq.data(), 15, 0x59112728cd2fe2c8ULL},
        {seq.data(), 16, 0x93f79d0c14b8f88cULL}, {seq.data(), 17, 0x221e506daafa6bc4ULL},
        {seq.data(), 31, 0xf9a917d089599a3bULL}, {seq.data(), 33, 0x2740c5628ef1f881ULL},
        {fox.data(), static_cast<uint32_t>(fox.size()), 0xdae0988d8bad2953ULL},
    };
    // Lengths 15, 16, 17, 31 and 33 sit on both sides of the algorithm's 16-byte block size, so
    // they reach both the block loop and the tail.
    for (const auto& c : cases) EXPECT_EQ(murmurHash64(c.data, c.length), c.want) << c.length;
}

TEST(SHA1, DigestsAndStartsOver) {
    tavrin::crypto::SHA1 sha;
    sha.update("abc", 3);
    EXPECT_EQ(hex(sha.digest()), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // After a digest the object is a fresh hash.
    EXPECT_EQ(hex(sha.digest()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    tavrin::crypto::IHash& hash = sha;
    hash.update("a", 1);
    // A null pointer with length 0 adds nothing, so the three updates must match the single abc
    // update above.
    hash.update(nullptr, 0);
    hash.update("bc", 2);
    EXPECT_EQ(hex(hash.digest()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}
