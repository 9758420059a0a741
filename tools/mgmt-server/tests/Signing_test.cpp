// Signed assets and installers: what the server serves verifies with the public key (Crypto++, as the
// agent checks it).
#include <gtest/gtest.h>

#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include "tools/mgmt-server/tests/support/ServerTesting.h"
#include "tools/mgmt-server/InstallerTrailer.h"
#include "tools/mgmt-server/MgmtServer.h"

using mgmtserver::MgmtServer;
using mgmttest::api;
using mgmttest::makeClient;
using mgmttest::send;
using web::json::value;

namespace {

std::vector<uint8_t> buildPublicKey() {
    const std::string text = mgmttest::readFile(TAVRIN_ASSET_SIGNING_PUBLIC_KEY_FILE);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Skips tests that sign with the build's own key when the build carries only the public half.
#define SKIP_WITHOUT_BUILD_KEY()                                                                   \
    if (mgmtserver::buildSigningKey().empty())                                                      \
    GTEST_SKIP() << "the build was given only a public key: no private key to sign with"

// Sizes the vector to everything retrievable and moves it all out, which leaves the queue empty.
std::vector<uint8_t> drain(CryptoPP::ByteQueue& queue) {
    std::vector<uint8_t> out(static_cast<size_t>(queue.MaxRetrievable()));
    queue.Get(out.data(), out.size());
    return out;
}

} // namespace

TEST(MgmtServerAssets, ServedAssetsVerifyWithTheBuildsPublicKey) {
    SKIP_WITHOUT_BUILD_KEY();
    MgmtServer server;
    auto client = makeClient(server.url());
    const std::string token = mgmttest::registerAgent(client);
    const std::string list = mgmtserver::hashListAsset({mgmtserver::sha1Hex("evil program")});
    EXPECT_EQ(list, R"([{"hash":")" + mgmtserver::sha1Hex("evil program") + R"("}])");
    // Returns the base64 signature that is listed with the asset.
    const std::string sig = server.addAsset("blacklist-1", "blacklist", list);
    // With false the asset is served but left out of the listing, as the expected listing and the
    // request for whitelist%2F2 show.
    server.addAsset("whitelist/2", "whitelist", "[]", false);
    // A given signature is listed as it is, in place of one computed from the content.
    server.addAsset("blacklist-bad", "blacklist", list, true, std::string("AAAA"));

    const value keepAlive = value::parse(send(client, "POST", api(mgmtserver::kKeepAliveRoute), "{}", token).body);
    value expected = value::parse(R"([{"id":"blacklist-1","name":"blacklist"},{"id":"blacklist-bad","name":"blacklist","sig":"AAAA"}])");
    // The real signature is only known at run time, so it is inserted after parsing.
    expected[0]["sig"] = value::string(sig);
    EXPECT_EQ(keepAlive.at("assets"), expected);
    EXPECT_EQ(server.assetListing(), expected);
    EXPECT_EQ(server.assetEntry("blacklist-1"), expected[0]);

    const auto served = send(client, "GET", api("/assets/blacklist-1"), {}, token);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, list);
    const std::vector<uint8_t> publicKey = buildPublicKey();
    EXPECT_TRUE(mgmttest::verifySignature(publicKey, served.body, mgmttest::base64Decode(sig)));
    // Appending one byte to the body makes the same signature fail.
    EXPECT_FALSE(mgmttest::verifySignature(publicKey, served.body + " ", mgmttest::base64Decode(sig)));
    EXPECT_EQ(server.signer().publicKeyDer(), publicKey);

    // Unlisted assets are served all the same; ids travel percent-encoded.
    EXPECT_EQ(send(client, "GET", api("/assets/whitelist%2F2"), {}, token).body, "[]");
    // Without a token the asset route answers 401 even for a known id.
    EXPECT_EQ(send(client, "GET", api("/assets/blacklist-1"), {}).status, 401);
    EXPECT_EQ(send(client, "GET", api("/assets/unknown"), {}, token).status, 404);
    server.removeAsset("blacklist-1");
    EXPECT_EQ(send(client, "GET", api("/assets/blacklist-1"), {}, token).status, 404);
}

TEST(MgmtServerAssets, AGivenKeySignsInPlaceOfTheBuildsKey) {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey privateKey;
    // A 1024-bit key gives 1024 / 8 = 128-byte signatures, which is the size checked below.
    privateKey.GenerateRandomWithKeySize(rng, 1024);
    CryptoPP::ByteQueue priv, pub;
    privateKey.DEREncode(priv); // PKCS #8
    CryptoPP::RSA::PublicKey(privateKey).DEREncode(pub);
    mgmtserver::ServerOptions options;
    options.signingKey = drain(priv);
    const std::vector<uint8_t> publicKey = drain(pub);

    MgmtServer server(options);
    const std::string sig = server.addAsset("w", "whitelist", "[]");
    EXPECT_EQ(mgmttest::base64Decode(sig).size(), 128u);
    EXPECT_TRUE(mgmttest::verifySignature(publicKey, "[]", mgmttest::base64Decode(sig)));
    EXPECT_EQ(server.signer().publicKeyDer(), publicKey);

    // Bytes that do not decode as a private key make the Signer constructor throw.
    EXPECT_THROW(mgmtserver::Signer(std::vector<uint8_t>{1, 2, 3}), std::invalid_argument);
}

TEST(MgmtServerInstallers, ASignedInstallerIsPayloadSignatureAndMagic) {
    SKIP_WITHOUT_BUILD_KEY();
    MgmtServer server;
    auto client = makeClient(server.url());
    const std::string token = mgmttest::registerAgent(client);
    const std::string payload = "#!/bin/sh\necho installed > \"$1\"\n";
    const std::string route = server.addInstaller("setup.sh", payload);
    EXPECT_EQ(route, "/installers/setup.sh");

    // Relative URL: below the API base with the token; absolute URL: outside it, without.
    const auto relative = send(client, "GET", api(route), {}, token);
    EXPECT_EQ(relative.status, 200);
    EXPECT_EQ(send(client, "GET", api(route), {}).status, 401);
    // The absolute route lies outside the API base and is fetched with no token.
    const auto absolute = send(client, "GET", route);
    EXPECT_EQ(absolute.body, relative.body);
    EXPECT_EQ(server.absoluteUrl(route), server.url() + route);

    const std::string& bytes = relative.body;
    const size_t magic = tavrin::installer::kInstallerTrailerMagicSize;
    const size_t signatureSize = server.signer().signatureSize();
    // Layout: payload, then a signature of signer().signatureSize() bytes, then the trailer magic.
    ASSERT_EQ(bytes.size(), payload.size() + signatureSize + magic);
    EXPECT_EQ(bytes.substr(0, payload.size()), payload);
    EXPECT_EQ(bytes.substr(bytes.size() - magic),
              std::string(reinterpret_cast<const char*>(tavrin::installer::kInstallerTrailerMagic), magic));
    // The signature sits between payload and magic and covers the payload alone.
    const std::string signature = bytes.substr(payload.size(), signatureSize);
    EXPECT_TRUE(mgmttest::verifySignature(buildPublicKey(), payload,
                                          std::vector<uint8_t>(signature.begin(), signature.end())));

    EXPECT_EQ(send(client, "GET", "/installers/unknown").status, 404);
}
