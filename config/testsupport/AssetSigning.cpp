/*
 * Makes RSA key material and asset signatures with Crypto++: keys are DER-encoded into ByteQueues
 * and drained into byte vectors, signing decodes the private key back from those bytes, signs with
 * PKCS#1 v1.5 and SHA-1 and base64-encodes the result, and buildPrivateKey reads the key file the
 * build names.
 */
#include "config/testsupport/AssetSigning.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pkcspad.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

namespace testsupport {

namespace {

std::vector<uint8_t> drain(CryptoPP::ByteQueue& queue) {
    // Takes every byte the queue holds, leaving it empty.
    std::vector<uint8_t> out(static_cast<size_t>(queue.MaxRetrievable()));
    queue.Get(out.data(), out.size());
    return out;
}

} // namespace

RsaKeyPair makeRsaKeyPair(unsigned bits) {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey privateKey;
    privateKey.GenerateRandomWithKeySize(rng, bits);
    CryptoPP::RSA::PublicKey publicKey(privateKey);
    RsaKeyPair pair;
    CryptoPP::ByteQueue pub;
    publicKey.DEREncode(pub);
    pair.publicKey = drain(pub);
    CryptoPP::ByteQueue priv;
    privateKey.DEREncode(priv);
    pair.privateKey = drain(priv);
    return pair;
}

std::wstring base64Encode(const std::vector<uint8_t>& bytes) {
    std::string text;
    // The false argument turns off line breaks, giving one line; the StringSource owns and deletes
    // the filters passed to it.
    CryptoPP::StringSource source(bytes.data(), bytes.size(), true,
                                  new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text), false));
    return std::wstring(text.begin(), text.end());
}

std::wstring signAsset(const std::vector<uint8_t>& privateKey, const std::vector<uint8_t>& data) {
    CryptoPP::ByteQueue queue;
    queue.Put(privateKey.data(), privateKey.size());
    queue.MessageEnd();
    CryptoPP::RSA::PrivateKey key;
    key.BERDecode(queue);
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer signer(key);
    // Sized for the longest possible signature, then cut to the length SignMessage reports.
    std::vector<uint8_t> signature(signer.MaxSignatureLength());
    static const uint8_t kNothing = 0;
    // Empty data still gets a valid pointer, since an empty vector's data() may be null.
    const size_t length =
        signer.SignMessage(rng, data.empty() ? &kNothing : data.data(), data.size(), signature.data());
    signature.resize(length);
    return base64Encode(signature);
}

std::wstring signAsset(const std::vector<uint8_t>& privateKey, const std::string& data) {
    return signAsset(privateKey, std::vector<uint8_t>(data.begin(), data.end()));
}

std::vector<uint8_t> buildPrivateKey() {
    const std::string path = TAVRIN_ASSET_SIGNING_PRIVATE_KEY_FILE;
    // An empty configured path means there is no private key; a named file that cannot be read
    // throws instead of passing for that case.
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the build's asset-signing key " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace testsupport
