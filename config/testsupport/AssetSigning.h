// Test equipment: RSA key pairs and asset signatures (RSASSA-PKCS1-v1_5 with SHA-1, base64), as the
// management server makes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct RsaKeyPair {
    std::vector<uint8_t> publicKey;  // DER SubjectPublicKeyInfo
    std::vector<uint8_t> privateKey; // DER PKCS #8 PrivateKeyInfo
};

// A fresh key pair of the given size.
RsaKeyPair makeRsaKeyPair(unsigned bits = 1024);

// The base64 text (standard alphabet, padded, no line breaks) of the signature of the data.
std::wstring signAsset(const std::vector<uint8_t>& privateKey, const std::vector<uint8_t>& data);
std::wstring signAsset(const std::vector<uint8_t>& privateKey, const std::string& data);

// The build's asset-signing private key (DER PKCS #8); empty when the build was given only a public
// key at configure time.
std::vector<uint8_t> buildPrivateKey();

// Base64 of bytes (standard alphabet, padded, one line).
std::wstring base64Encode(const std::vector<uint8_t>& bytes);

} // namespace testsupport
