// Incremental hashes.
#pragma once

#include <cryptopp/sha.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::crypto {

class IHash {
public:
    virtual ~IHash() = default;
    // The digest of everything added so far; the hash then starts over.
    virtual std::vector<uint8_t> digest() = 0;
    virtual void update(const void* data, size_t length) = 0;
};

// SHA-1: a 20-byte digest in the standard byte order. One thread at a time.
class SHA1 : public IHash {
public:
    SHA1() = default;
    ~SHA1() override;
    std::vector<uint8_t> digest() override;
    void update(const void* data, size_t length) override;

private:
    CryptoPP::SHA1 hash_;
};

} // namespace tavrin::crypto
