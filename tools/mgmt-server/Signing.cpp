/*
 * Wraps an RSA private key to sign assets and installers with RSASSA-PKCS1-v1_5 over SHA-1, along
 * with the helpers around it: reading key files, base64 text, hexadecimal SHA-1 digests, the JSON
 * hash-list asset and the signed-installer layout. A Signer owns one EVP_PKEY from construction to
 * destruction. Each signing call builds its own digest context, so calls share only the key.
 * signedInstaller lays out payload, then a signature of signatureSize() bytes, then the trailer
 * magic, so the three parts can be split from the end.
 */
#include "tools/mgmt-server/Signing.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "tools/mgmt-server/InstallerTrailer.h"

namespace mgmtserver {

namespace {

// Deleter for the digest context, so it is freed on every way out of sign, including each throw.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

} // namespace

// The d2i routine advances p past what it parsed. The PKCS #8 wrapper is freed right after
// EVP_PKCS82PKEY builds a separate key from it.
Signer::Signer(const std::vector<uint8_t>& pkcs8Der) {
    const unsigned char* p = pkcs8Der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8Der.size()));
    if (info) {
        key_ = EVP_PKCS82PKEY(info);
        PKCS8_PRIV_KEY_INFO_free(info);
    }
    // A DER parse failure (key_ still null) and a key of another type, such as EC, both land here.
    // A constructor that throws gets no destructor run, so the key is freed here; EVP_PKEY_free
    // accepts null.
    if (!key_ || EVP_PKEY_base_id(key_) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key_);
        key_ = nullptr;
        throw std::invalid_argument("not a DER PKCS #8 RSA private key");
    }
}

Signer::~Signer() { EVP_PKEY_free(key_); }

// For RSA this is the modulus length in bytes, for example 256 for a 2048-bit key.
size_t Signer::signatureSize() const { return static_cast<size_t>(EVP_PKEY_get_size(key_)); }

std::vector<uint8_t> Signer::sign(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // EVP_DigestSignInit sets pctx to a context owned by ctx. The padding is then set explicitly
    // to PKCS #1 v1.5.
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha1(), nullptr, key_) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
        throw std::runtime_error("cannot start an RSA/SHA-1 signature");
    // Two passes: with a null buffer EVP_DigestSign only reports the largest length, and the
    // second call writes the signature. The resize trims to the length actually written.
    size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (EVP_DigestSign(ctx.get(), nullptr, &length, bytes, data.size()) != 1)
        throw std::runtime_error("cannot size the signature");
    std::vector<uint8_t> signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, bytes, data.size()) != 1)
        throw std::runtime_error("signing failed");
    signature.resize(length);
    return signature;
}

std::string Signer::signBase64(std::string_view data) const { return base64(sign(data)); }

std::vector<uint8_t> Signer::publicKeyDer() const {
    unsigned char* out = nullptr;
    const int length = i2d_PUBKEY(key_, &out);
    if (length <= 0) throw std::runtime_error("cannot encode the public key");
    std::vector<uint8_t> der(out, out + length);
    OPENSSL_free(out);
    return der;
}

// Binary mode, whole file in one read. An empty file gives an empty vector rather than an error.
std::vector<uint8_t> readKeyFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the key file " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The path is fixed at build time. When it is empty, callers get an empty vector instead of an
// exception.
std::vector<uint8_t> buildSigningKey() {
    const std::string path = TAVRIN_ASSET_SIGNING_PRIVATE_KEY_FILE;
    if (path.empty()) return {};
    return readKeyFile(path);
}

std::string base64(const std::vector<uint8_t>& bytes) {
    // Four characters per three input bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
    // writes. For 5 bytes that is 4*((5+2)/3)+1 = 9. The count returned leaves out the NUL, so the
    // resize drops it.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

std::string sha1Hex(std::string_view bytes) {
    // EVP_MAX_MD_SIZE fits any digest. For SHA-1, length comes back as 20, which gives 40 hex
    // digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 failed");
    static const char* kDigits = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, so the byte 0xA3 becomes "a3".
        hex.push_back(kDigits[digest[i] >> 4]);
        hex.push_back(kDigits[digest[i] & 15]);
    }
    return hex;
}

std::string hashListAsset(const std::vector<std::string>& hexDigests) {
    // Digests are inserted as given, with no escaping or checks. An empty vector gives "[]".
    std::string out = "[";
    for (size_t i = 0; i < hexDigests.size(); ++i) {
        if (i) out += ",";
        out += "{\"hash\":\"" + hexDigests[i] + "\"}";
    }
    out += "]";
    return out;
}

std::string signedInstaller(const Signer& signer, std::string_view payload) {
    // The signature covers only the payload. The trailer magic comes after it and is not signed.
    const std::vector<uint8_t> signature = signer.sign(payload);
    std::string out(payload);
    out.append(signature.begin(), signature.end());
    out.append(reinterpret_cast<const char*>(tavrin::installer::kInstallerTrailerMagic),
               tavrin::installer::kInstallerTrailerMagicSize);
    return out;
}

} // namespace mgmtserver
