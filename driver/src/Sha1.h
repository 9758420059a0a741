// SHA-1 (FIPS 180-4) of one contiguous buffer, for the image digest. No incremental state:
// the whole input is hashed in one call.
#pragma once

#include <cstddef>
#include <cstdint>

// Five 32-bit words whose memory image is the 20 digest bytes.
struct ImageDigest {
    uint32_t words[5];
};

// The compression function of one 64-byte block.
void Sha1Transform(uint32_t state[5], const uint8_t block[64]);
// SHA-1 over `length` bytes; leaves the five state words in native order.
void Sha1Compute(const uint8_t* data, uint32_t length, uint32_t state[5]);
// SHA-1 over `length` bytes into the 20 standard digest bytes; always succeeds.
void Sha1Digest(const uint8_t* data, uint32_t length, ImageDigest* digest);
bool AreHashesEqual(const ImageDigest* a, const ImageDigest* b);

// Whole blocks through the fastest compression this processor offers (exposed for the benchmark).
void Sha1Blocks(uint32_t state[5], const uint8_t* data, size_t blocks);
// The two compressions behind Sha1Blocks (the second only where the processor has SHA instructions).
void Sha1BlocksPortable(uint32_t state[5], const uint8_t* data, size_t blocks);
void Sha1BlocksShaExtensions(uint32_t state[5], const uint8_t* data, size_t blocks);
// Whether the processor's SHA instructions are used.
bool Sha1UsesShaExtensions();
