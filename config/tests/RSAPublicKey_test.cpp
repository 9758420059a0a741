/*
 * Tests how RSAPublicKey chooses and decodes the key that AssetManager verifies asset signatures
 * with: the built-in key by default, a DER file named in a machine registry value when that file
 * is usable, and the built-in key plus one logged error when it is not. Each check signs data with
 * a private key and asks an AssetManager built on the key under test to verify it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/AssetManager.h"
#include "platform/testsupport/TestRoot.h"
#include "config/testsupport/ConfigRoot.h"
#include "config/testsupport/AssetSigning.h"
#include "port/testsupport/LogCapture.h"
#include "windows.h"

namespace {

using tavrin::Asset;
using tavrin::AssetManager;
using tavrin::LogLevel;
using tavrin::crypto::RSAPublicKey;
using testsupport::TestRoot;

const std::string kData = "[{\"hash\":\"0123456789abcdef0123456789abcdef01234567\"}]";

// The signature covers exactly the bytes stored as the asset's data, so the public half of
// `privateKey` is the key expected to accept it.
std::shared_ptr<Asset> signedWith(const std::vector<uint8_t>& privateKey) {
    return Asset::create(L"w1", L"whitelist", testsupport::signAsset(privateKey, kData),
                         std::vector<uint8_t>(kData.begin(), kData.end()));
}

bool accepts(const RSAPublicKey& key, const std::vector<uint8_t>& privateKey) {
    AssetManager store(key, L"C:\\assets");
    return store.verify(signedWith(privateKey));
}

// The value must be written before the RSAPublicKey under test is constructed, as every test here
// does.
void setKeyFileValue(const std::wstring& path) {
    testsupport::ConfigRoot::setMachineString(RSAPublicKey::kKeyFileKey, RSAPublicKey::kKeyFileValue, path);
}

TEST(RSAPublicKey, TheBuiltInKeyIsTheBuildsKey) {
    TestRoot root;
    const std::vector<uint8_t> der = RSAPublicKey::builtInKey();
    RSAPublicKey builtIn(der);
    EXPECT_EQ(builtIn.key().GetModulus().BitCount(), 2048u);
    const std::vector<uint8_t> buildPrivate = testsupport::buildPrivateKey();
    // The bit count above is checked even without the build's private key; everything after this
    // needs that key to sign.
    if (buildPrivate.empty()) GTEST_SKIP() << "the build was given a public key only";
    EXPECT_EQ(der.size(), 294u);
    // Without a registry value the default key is the built-in one: it accepts the build's
    // signatures and refuses others.
    RSAPublicKey defaultKey;
    EXPECT_TRUE(accepts(defaultKey, buildPrivate));
    EXPECT_FALSE(accepts(defaultKey, testsupport::makeRsaKeyPair().privateKey));
}

TEST(RSAPublicKey, TheRegistryValueNamesAKeyFileThatOverridesTheBuiltInKey) {
    TestRoot root;
    const testsupport::RsaKeyPair own = testsupport::makeRsaKeyPair();
    root.writeFile("drive_c/keys/own.der", std::string(own.publicKey.begin(), own.publicKey.end()));
    setKeyFileValue(L"C:\\keys\\own.der");
    testsupport::LogCapture log;
    RSAPublicKey configured;
    EXPECT_TRUE(accepts(configured, own.privateKey));
    const std::vector<uint8_t> buildPrivate = testsupport::buildPrivateKey();
    if (!buildPrivate.empty()) {
        EXPECT_FALSE(accepts(configured, buildPrivate));
    }
    EXPECT_EQ(log.count(LogLevel::Info, L"Using the asset key of C:\\keys\\own.der"), 1u) << log.dump();
    // A copy is the same key.
    RSAPublicKey copy(configured);
    EXPECT_TRUE(accepts(copy, own.privateKey));
}

TEST(RSAPublicKey, AnUnusableKeyFileFallsBackToTheBuiltInKeyWithAnError) {
    TestRoot root;
    root.writeFile("drive_c/keys/garbage.der", "not a key");
    // A missing file and one that holds no key both give the built-in modulus and exactly one
    // error naming the path.
    for (const wchar_t* path : {L"C:\\keys\\missing.der", L"C:\\keys\\garbage.der"}) {
        SCOPED_TRACE(std::string(path, path + wcslen(path)));
        setKeyFileValue(path);
        testsupport::LogCapture log;
        RSAPublicKey key;
        EXPECT_EQ(key.key().GetModulus(), RSAPublicKey(RSAPublicKey::builtInKey()).key().GetModulus());
        EXPECT_EQ(log.count(LogLevel::Error, std::wstring(L"Cannot use the asset key file ") + path), 1u) << log.dump();
    }
}

TEST(RSAPublicKey, DecodingRefusesWhatIsNotAnRsaPublicKey) {
    const testsupport::RsaKeyPair pair = testsupport::makeRsaKeyPair();
    std::vector<uint8_t> trailing = pair.publicKey;
    trailing.push_back(0);
    std::vector<uint8_t> truncated(pair.publicKey.begin(), pair.publicKey.end() - 1);
    // Empty input, a two-byte input, the public key cut short or with a byte appended, and a
    // private key all throw invalid_argument; the unchanged public key does not.
    for (const auto& der : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x30, 0x00}, truncated, trailing,
                            pair.privateKey}) {
        EXPECT_THROW(RSAPublicKey{der}, std::invalid_argument);
    }
    EXPECT_NO_THROW(RSAPublicKey{pair.publicKey});
}

} // namespace
