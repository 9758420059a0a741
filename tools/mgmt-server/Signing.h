// Signatures the management server makes: assets and installers are signed with the asset-signing
// private key, RSASSA-PKCS1-v1_5 with SHA-1 over the exact bytes; asset signatures travel as base64
// (standard alphabet, padded, one line).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace mgmtserver {

class Signer {
public:
    // A DER PKCS #8 PrivateKeyInfo of an RSA key; anything else throws std::invalid_argument.
    explicit Signer(const std::vector<uint8_t>& pkcs8Der);
    ~Signer();
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    // The raw signature (modulus length bytes) and its base64 text. Safe from several threads.
    std::vector<uint8_t> sign(std::string_view data) const;
    std::string signBase64(std::string_view data) const;
    size_t signatureSize() const;

    // The public half as DER SubjectPublicKeyInfo.
    std::vector<uint8_t> publicKeyDer() const;

private:
    EVP_PKEY* key_ = nullptr;
};

// The private key the build made (DER PKCS #8); empty when the build was given only a public key.
std::vector<uint8_t> buildSigningKey();
// Whole content of a file; throws std::runtime_error when it cannot be read.
std::vector<uint8_t> readKeyFile(const std::string& path);

std::string base64(const std::vector<uint8_t>& bytes);
// The SHA-1 digest of the bytes as 40 lower-case hexadecimal digits.
std::string sha1Hex(std::string_view bytes);

// The data of a hash-list asset: the JSON array [{"hash":"<40 hex digits>"}, ...] in the given order.
std::string hashListAsset(const std::vector<std::string>& hexDigests);

// payload + signature of the payload + the trailer magic (tools/mgmt-server/InstallerTrailer.h).
std::string signedInstaller(const Signer& signer, std::string_view payload);

} // namespace mgmtserver
