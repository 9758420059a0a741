// Key holders for signature verification: the RSA public key that assets are checked with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <cryptopp/rsa.h>

namespace tavrin::crypto {

class AsymetricKey {
public:
    virtual ~AsymetricKey();
};

class RSAKey : public AsymetricKey {
public:
    ~RSAKey() override;
};

class RSAPublicKey : public RSAKey {
public:
    // The asset-signing key: the DER file named by the registry value kKeyFileValue of kKeyFileKey
    // (HKEY_LOCAL_MACHINE, administrators only) when it is set, else the key built into the program.
    // A value naming a file that cannot be read or decoded is logged (ERROR) and the built-in key is
    // used.
    RSAPublicKey();
    // A DER-encoded X.509 SubjectPublicKeyInfo of an RSA key; anything else throws std::invalid_argument.
    explicit RSAPublicKey(const std::vector<uint8_t>& der);
    RSAPublicKey(const RSAPublicKey& other) = default;
    RSAPublicKey& operator=(const RSAPublicKey& other) = default;
    ~RSAPublicKey() override;

    const CryptoPP::RSAFunction& key() const { return key_; }

    // The key built into the program (from the build), as DER.
    static std::vector<uint8_t> builtInKey();

    static constexpr const wchar_t* kKeyFileKey = L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config";
    static constexpr const wchar_t* kKeyFileValue = L"AssetPublicKeyFile";

private:
    void decode(const std::vector<uint8_t>& der);

    CryptoPP::RSAFunction key_;
};

} // namespace tavrin::crypto
