// The driver's SHA-1 against Crypto++'s, for every compression this processor can run.
#include <gtest/gtest.h>

#include <cryptopp/sha.h>
#include <cstring>
#include <vector>

#include "Sha1.h"

namespace {

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 8) + 7);
    return data;
}

std::vector<uint8_t> reference(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(20);
    CryptoPP::SHA1().CalculateDigest(out.data(), data.data(), data.size());
    return out;
}

} // namespace

TEST(Sha1, DigestEqualsTheStandardForEveryLength) {
    for (uint32_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u, 1000000u}) {
        const auto data = pattern(n);
        ImageDigest digest;
        Sha1Digest(data.data(), n, &digest);
        EXPECT_EQ(0, memcmp(digest.words, reference(data).data(), 20)) << "length " << n;
    }
    // The well-known digest of "abc".
    ImageDigest abc;
    Sha1Digest(reinterpret_cast<const uint8_t*>("abc"), 3, &abc);
    const uint8_t expected[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                  0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(0, memcmp(abc.words, expected, 20));
}

TEST(Sha1, BothCompressionsAgree) {
    const auto data = pattern(64 * 37);
    uint32_t portable[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    uint32_t viaDispatch[5];
    memcpy(viaDispatch, portable, sizeof portable);
    Sha1BlocksPortable(portable, data.data(), 37);
    Sha1Blocks(viaDispatch, data.data(), 37);
    EXPECT_EQ(0, memcmp(portable, viaDispatch, sizeof portable));
    if (!Sha1UsesShaExtensions()) GTEST_SKIP() << "this processor has no SHA instructions";
    uint32_t extensions[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    Sha1BlocksShaExtensions(extensions, data.data(), 37);
    EXPECT_EQ(0, memcmp(portable, extensions, sizeof portable));
}

TEST(Sha1, EqualityComparesAllFiveWords) {
    ImageDigest a{{1, 2, 3, 4, 5}};
    for (int i = 0; i < 5; ++i) {
        ImageDigest b = a;
        EXPECT_TRUE(AreHashesEqual(&a, &b));
        b.words[i] ^= 0x80000000u;
        EXPECT_FALSE(AreHashesEqual(&a, &b)) << "word " << i;
    }
}
