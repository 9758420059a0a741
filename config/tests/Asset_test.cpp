/*
 * Checks how Asset::create turns raw bytes and a name into a HashListAsset, and how its parse step
 * reads a JSON array of objects whose "hash" members are 40-digit hex SHA-1 strings. Each test
 * builds data with the helpers, creates or constructs an asset under a LogCapture, and compares
 * parseResult, the kept digests, listType and the counted log records. A result of 0 means the
 * list was taken and 4 means a parse failure. With a known name the asset exists either way, while
 * an unknown name makes create return nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/Asset.h"
#include "port/testsupport/LogCapture.h"

namespace {

using tavrin::Asset;
using tavrin::HashListAsset;
using tavrin::LogLevel;
using tavrin::Sha1Digest;

// Copies each char of the text as one byte, so JSON reaches Asset::create as raw bytes exactly as
// written, including invalid UTF-8 sequences.
std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Every byte is fill except the first; kB passes 0xff for both so it matches a string of 40 'f'
// digits.
Sha1Digest digestOf(uint8_t first, uint8_t fill = 0) {
    Sha1Digest d;
    d.fill(fill);
    d[0] = first;
    return d;
}

const std::string kDigestA = "0123456789abcdef0123456789abcdef01234567";
// The digest that kDigestA must decode to; the upper-case spelling of the same digits must give it
// too, and the two collapse into one entry.
const Sha1Digest kA = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23,
                       0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67};
const std::string kDigestB(40, 'f');
const Sha1Digest kB = digestOf(0xff, 0xff);

// The hash text is pasted in without escaping, so callers can pass wrong lengths or non-hex digits
// on purpose.
std::string element(const std::string& hash) { return "{\"hash\":\"" + hash + "\"}"; }

TEST(HashListAsset, ParseTable) {
    struct Case {
        const char* what;
        std::string data;
        int result;
        std::vector<Sha1Digest> hashes;
        size_t lengthWarnings;
        size_t parseErrors;
        // Defaults to 0 so that only the non-hex case has to spell it out.
        size_t badDigitRecords = 0;
    } cases[] = {
        {"empty array", "[]", 0, {}, 0, 0},
        {"upper and lower case of one digest give one entry",
         "[" + element(kDigestA) + "," + element("0123456789ABCDEF0123456789ABCDEF01234567") + "]", 0, {kA}, 0, 0},
        {"other members are ignored", "[{\"name\":\"x.exe\",\"hash\":\"" + kDigestB + "\",\"size\":3}]", 0, {kB}, 0, 0},
        {"39 characters", "[" + element(kDigestA.substr(1)) + "," + element(kDigestB) + "]", 0, {kB}, 1, 0},
        {"41 characters are a wrong length, not a leading zero nibble",
         "[" + element("1" + std::string(40, '0')) + "," + element(kDigestB) + "]", 0, {kB}, 1, 0},
        {"42 characters", "[" + element(kDigestA + "00") + "," + element(kDigestB) + "]", 0, {kB}, 1, 0},
        {"a non-hex character skips the element without a WARN",
         "[" + element("g" + kDigestA.substr(1)) + "," + element(kDigestB) + "]", 0, {kB}, 0, 0, 1},
        {"a missing hash in the middle keeps the earlier digests",
         "[" + element(kDigestA) + ",{\"sha\":\"x\"}," + element(kDigestB) + "]", 4, {kA}, 0, 1},
        {"hash that is not a string", "[{\"hash\":5}]", 4, {}, 0, 1},
        {"an element that is not an object", "[" + element(kDigestA) + ",7]", 4, {kA}, 0, 1},
        {"an object instead of an array", "{\"hash\":\"" + kDigestA + "\"}", 4, {}, 0, 1},
        {"not JSON", "[{\"hash\":", 4, {}, 0, 1},
        {"bytes that are no UTF-8 in an ignored member are replaced, the list is taken",
         "[{\"name\":\"a\xFF\xFE\xC3.exe\",\"hash\":\"" + kDigestA + "\"}," + element(kDigestB) + "]", 0, {kA, kB}, 0, 0},
        {"no data", "", 4, {}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture per case keeps the log counts of one case from adding to the next.
        testsupport::LogCapture log;
        // "blacklist" is a known name, so the asset is created even when its parse fails with 4;
        // the ASSERT relies on that.
        auto asset = Asset::create(L"v1", L"blacklist", L"sig", bytes(c.data));
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->parseResult(), c.result);
        auto* list = dynamic_cast<HashListAsset*>(asset.get());
        ASSERT_NE(list, nullptr);
        // Order matters. In the missing-hash case the data holds kA, a bad element, then kB, and
        // only {kA} is expected: digests before the failure stay and later ones are not read.
        EXPECT_EQ(std::vector<Sha1Digest>(list->hashes().begin(), list->hashes().end()), c.hashes);
        EXPECT_EQ(log.count(LogLevel::Warn, L"Wrong hash length, discarding: ", "Asset"), c.lengthWarnings)
            << log.dump();
        EXPECT_EQ(log.count(LogLevel::Error, L"Error during parsing asset v1: ", "Asset"), c.parseErrors)
            << log.dump();
        // An element with a bad digit is reported only by hexDecode's exception record.
        EXPECT_EQ(log.count(LogLevel::Warn, L"Invalid hex char"), c.badDigitRecords) << log.dump();
    }
}

TEST(HashListAsset, MissingHashReportsKeyNotFoundAndTheAssetIsStillCreated) {
    testsupport::LogCapture log;
    auto asset = Asset::create(L"v7", L"whitelist", L"s", bytes("[" + element(kDigestA) + ",{}]"));
    ASSERT_TRUE(asset);
    // A parse failure still yields an asset, and the key error appears once in the log under this
    // id.
    EXPECT_EQ(asset->parseResult(), 4);
    EXPECT_EQ(log.count(LogLevel::Error, L"Error during parsing asset v7: Key not found", "Asset"), 1u) << log.dump();
}

TEST(HashListAsset, ListTypeFollowsTheName) {
    auto white = Asset::create(L"1", L"whitelist", L"", bytes("[]"));
    auto black = Asset::create(L"2", L"blacklist", L"", bytes("[]"));
    // The list type is 1 for whitelist and 0 for blacklist.
    EXPECT_EQ(dynamic_cast<HashListAsset&>(*white).listType(), 1);
    EXPECT_EQ(dynamic_cast<HashListAsset&>(*black).listType(), 0);
    EXPECT_EQ(white->parseResult(), 0);

    // Built directly, under a name that is no kind, the parse refuses it.
    testsupport::LogCapture log;
    // Constructing directly skips create's name check, so parse itself has to reject the name and
    // return 4.
    HashListAsset other(L"3", L"greylist", L"", bytes("[]"));
    EXPECT_EQ(other.parse(), 4);
    EXPECT_EQ(log.count(LogLevel::Error, L"Invalid asset 3, invalid asset type greylist", "Asset"), 1u);
}

TEST(Asset, CreateKeepsTheFourValuesAndRefusesUnknownNames) {
    auto asset = Asset::create(L"id-1", L"whitelist", L"c2ln", bytes("[]"));
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->id(), L"id-1");
    EXPECT_EQ(asset->name(), L"whitelist");
    EXPECT_EQ(asset->sig(), L"c2ln");
    EXPECT_EQ(asset->data(), bytes("[]"));
    EXPECT_TRUE(asset->listeners().empty());

    // The name must match exactly: a trailing blank, a change of case, an empty name or an
    // unrelated word are each refused and logged once.
    for (const wchar_t* name : {L"whitelist ", L"Whitelist", L"", L"asset"}) {
        testsupport::LogCapture log;
        EXPECT_FALSE(Asset::create(L"x", name, L"", bytes("[]")));
        EXPECT_EQ(log.count(LogLevel::Error, std::wstring(L"Invalid asset type ") + name, "Asset"), 1u) << log.dump();
    }
    EXPECT_TRUE(tavrin::AssetTypeRegistry::isKnown(L"blacklist"));
    EXPECT_FALSE(tavrin::AssetTypeRegistry::isKnown(L"blacklist "));
}

} // namespace
