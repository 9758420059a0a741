/*
 * Adapts the Crypto++ SHA-1 to IHash: update feeds bytes, and digest finalizes into a 20-byte
 * vector, which also restarts the hash.
 */
#include "port/checksums/SHA1.h"

namespace tavrin::crypto {

SHA1::~SHA1() = default;

std::vector<uint8_t> SHA1::digest() {
    std::vector<uint8_t> out(CryptoPP::SHA1::DIGESTSIZE);
    hash_.Final(out.data());
    return out;
}

void SHA1::update(const void* data, size_t length) {
    if (length == 0) return;
    hash_.Update(static_cast<const CryptoPP::byte*>(data), length);
}

} // namespace tavrin::crypto
