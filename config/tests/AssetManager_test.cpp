#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/AssetManager.h"
#include "platform/testsupport/TestRoot.h"
#include "config/testsupport/AssetSigning.h"
#include "port/testsupport/LogCapture.h"
#include "windows.h"

namespace {

using tavrin::Asset;
using tavrin::AssetLoadStatus;
using tavrin::AssetManager;
using tavrin::LogLevel;
using tavrin::crypto::RSAPublicKey;
using testsupport::LogCapture;
using testsupport::RsaKeyPair;
using testsupport::TestRoot;

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

const std::string kWhiteData = "[{\"hash\":\"0123456789abcdef0123456789abcdef01234567\"}]";
const std::string kBlackData = "[{\"hash\":\"ffffffffffffffffffffffffffffffffffffffff\"}]";

// Two key pairs for the whole test program (making them is the slow part).
const RsaKeyPair& serverKey() {
    static const RsaKeyPair pair = testsupport::makeRsaKeyPair();
    return pair;
}
const RsaKeyPair& otherKey() {
    static const RsaKeyPair pair = testsupport::makeRsaKeyPair();
    return pair;
}

std::shared_ptr<Asset> signedAsset(const std::wstring& id, const std::wstring& name, const std::string& data,
                                   const RsaKeyPair& key = serverKey()) {
    return Asset::create(id, name, testsupport::signAsset(key.privateKey, data), bytes(data));
}

class AssetStore : public ::testing::Test {
protected:
    TestRoot root;
    const std::wstring folder = L"C:\\ProgramData\\Tavrin\\assets";
    std::string linuxFolder() const { return root.driveC() + "/ProgramData/Tavrin/assets"; }
    std::string fileText(const std::string& name) const { return testsupport::readFile(linuxFolder() + "/" + name); }
    std::unique_ptr<AssetManager> makeStore() {
        return std::make_unique<AssetManager>(RSAPublicKey(serverKey().publicKey), folder);
    }
};

TEST_F(AssetStore, VerificationTable) {
    auto store = makeStore();
    const std::wstring good = testsupport::signAsset(serverKey().privateKey, kWhiteData);
    std::wstring flippedSignature = good;
    flippedSignature[10] = flippedSignature[10] == L'A' ? L'B' : L'A';
    std::string flippedData = kWhiteData;
    flippedData[5] ^= 0x01;
    struct Case {
        const char* what;
        std::wstring sig;
        std::string data;
        bool valid;
    } cases[] = {
        {"valid", good, kWhiteData, true},
        {"the signature with line breaks is the same signature", good.substr(0, 20) + L"\r\n" + good.substr(20),
         kWhiteData, true},
        {"one flipped data byte", good, flippedData, false},
        {"one flipped signature character", flippedSignature, kWhiteData, false},
        {"signed with another key", testsupport::signAsset(otherKey().privateKey, kWhiteData), kWhiteData, false},
        {"truncated signature", good.substr(0, good.size() - 8), kWhiteData, false},
        {"not base64", L"###", kWhiteData, false},
        {"empty signature", L"", kWhiteData, false},
        {"empty data signed", testsupport::signAsset(serverKey().privateKey, std::string()), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto asset = std::shared_ptr<Asset>(Asset::create(L"1", L"whitelist", c.sig, bytes(c.data)));
        ASSERT_TRUE(asset);
        EXPECT_EQ(store->verify(asset), c.valid);
    }
    EXPECT_FALSE(store->verify(nullptr));
}

TEST_F(AssetStore, AddingTheSameAssetTwiceLoadsItOnceAndRunsTheListenersOnce) {
    auto store = makeStore();
    std::vector<std::wstring> calls;
    store->addListener(L"whitelist", [&](const Asset* a) { calls.push_back(L"first " + a->id()); });
    store->addListener(L"whitelist", [&](const Asset* a) { calls.push_back(L"second " + a->id()); });
    store->addListener(L"blacklist", [&](const Asset* a) { calls.push_back(L"black " + a->id()); });

    LogCapture log;
    auto asset = signedAsset(L"w1", L"whitelist", kWhiteData);
    EXPECT_EQ(store->addAsset(asset), AssetLoadStatus::Loaded);
    EXPECT_EQ(store->addAsset(signedAsset(L"w1-again", L"whitelist", kWhiteData)), AssetLoadStatus::AlreadyLoaded);
    EXPECT_EQ(calls, (std::vector<std::wstring>{L"first w1", L"second w1"}));
    EXPECT_EQ(store->getAsset(L"whitelist"), asset);
    EXPECT_EQ(asset->listeners().size(), 2u);
    EXPECT_EQ(log.count(LogLevel::Info, L"Asset successfully loaded; id = w1, name = whitelist", "AssetManager"), 1u);
    EXPECT_EQ(log.count(LogLevel::Info, L"Not loading existing asset; id = w1-again, name = whitelist", "AssetManager"),
              1u)
        << log.dump();
}

TEST_F(AssetStore, RejectedAssetsKeepTheHeldOneAndRunNoListener) {
    auto store = makeStore();
    int calls = 0;
    store->addListener(L"blacklist", [&](const Asset*) { ++calls; });
    auto held = signedAsset(L"b1", L"blacklist", kBlackData);
    ASSERT_EQ(store->addAsset(held), AssetLoadStatus::Loaded);
    ASSERT_EQ(calls, 1);

    const std::string broken = "[{\"hash\":\"ffffffffffffffffffffffffffffffffffffffff\"},{}]";
    struct Case {
        const char* what;
        std::shared_ptr<Asset> asset;
        const wchar_t* logged;
    } cases[] = {
        {"no asset", nullptr, L"Got an empty asset"},
        {"signed with another key", signedAsset(L"b2", L"blacklist", kBlackData, otherKey()),
         L"Invalid asset signature; id = b2, name = blacklist"},
        {"signed data that does not parse", signedAsset(L"b3", L"blacklist", broken),
         L"Asset data could not be parsed"},
        {"an identifier that cannot be a file name", signedAsset(L"..\\..\\x", L"blacklist", kBlackData),
         L"Unusable asset identifier, skipping; id = ..\\..\\x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(store->addAsset(c.asset), AssetLoadStatus::Rejected);
        EXPECT_EQ(store->getAsset(L"blacklist"), held);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(log.find(LogLevel::Warn, c.logged, "AssetManager").size() +
                      log.find(LogLevel::Error, c.logged, "AssetManager").size(),
                  1u)
            << log.dump();
    }
}

TEST_F(AssetStore, AnotherSignatureTextReplacesTheHeldAsset) {
    auto store = makeStore();
    std::vector<std::wstring> seen;
    store->addListener(L"whitelist", [&](const Asset* a) { seen.push_back(a->id()); });
    auto first = signedAsset(L"w1", L"whitelist", kWhiteData);
    ASSERT_EQ(store->addAsset(first), AssetLoadStatus::Loaded);
    // The same signature bytes in another base64 form (a line break) count as a new asset.
    std::wstring sig = first->sig();
    sig.insert(16, L"\n");
    auto second = Asset::create(L"w2", L"whitelist", sig, bytes(kWhiteData));
    EXPECT_EQ(store->addAsset(second), AssetLoadStatus::Loaded);
    EXPECT_EQ(store->getAsset(L"whitelist"), second);
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"w1", L"w2"}));
}

TEST_F(AssetStore, ListenersRegisteredLaterAndListenersThatThrow) {
    auto store = makeStore();
    auto asset = signedAsset(L"w1", L"whitelist", kWhiteData);
    ASSERT_EQ(store->addAsset(asset), AssetLoadStatus::Loaded);
    // A listener registered after its asset was loaded is handed to the asset but not called.
    int late = 0;
    store->addListener(L"whitelist", [&](const Asset*) { ++late; });
    EXPECT_EQ(late, 0);
    ASSERT_EQ(asset->listeners().size(), 1u);
    asset->listeners()[0](asset.get());
    EXPECT_EQ(late, 1);

    // A throwing listener leaves addAsset: the asset stays stored, later listeners do not run.
    int after = 0;
    store->addListener(L"blacklist", [](const Asset*) { throw std::runtime_error("listener failed"); });
    store->addListener(L"blacklist", [&](const Asset*) { ++after; });
    auto black = signedAsset(L"b1", L"blacklist", kBlackData);
    EXPECT_THROW(store->addAsset(black), std::runtime_error);
    EXPECT_EQ(store->getAsset(L"blacklist"), black);
    EXPECT_EQ(after, 0);
}

TEST_F(AssetStore, AListenerMayRegisterListenersWhileItRuns) {
    auto store = makeStore();
    int nested = 0;
    for (int i = 0; i < 8; ++i) {
        store->addListener(L"whitelist", [&](const Asset*) {
            store->addListener(L"whitelist", [&](const Asset*) { ++nested; });
        });
    }
    auto asset = signedAsset(L"w1", L"whitelist", kWhiteData);
    ASSERT_EQ(store->addAsset(asset), AssetLoadStatus::Loaded);
    EXPECT_EQ(nested, 0); // registered during the call: handed to the asset, not called for it
    EXPECT_EQ(asset->listeners().size(), 16u);
}

TEST_F(AssetStore, GetAssetOfAMissingNameThrows) {
    auto store = makeStore();
    try {
        store->getAsset(L"whitelist");
        ADD_FAILURE() << "no exception";
    } catch (const tavrin::AssetNotFoundError& e) {
        EXPECT_STREQ(e.what(), "Asset not found: whitelist");
    }
}

TEST_F(AssetStore, SaveWritesTheListAndDataFilesByteExact) {
    auto store = makeStore();
    auto white = signedAsset(L"w1", L"whitelist", kWhiteData);
    auto black = signedAsset(L"b-1.0", L"blacklist", kBlackData);
    ASSERT_EQ(store->addAsset(white), AssetLoadStatus::Loaded);
    ASSERT_EQ(store->addAsset(black), AssetLoadStatus::Loaded);
    store->saveAssets(folder);

    auto narrow = [](const std::wstring& w) { return std::string(w.begin(), w.end()); };
    EXPECT_EQ(fileText("assets"), "{\"blacklist\":{\"id\":\"b-1.0\",\"sig\":\"" + narrow(black->sig()) +
                                      "\"},\"whitelist\":{\"id\":\"w1\",\"sig\":\"" + narrow(white->sig()) + "\"}}");
    EXPECT_EQ(fileText("w1.asset"), kWhiteData);
    EXPECT_EQ(fileText("b-1.0.asset"), kBlackData);

    // Replacing w1 by w2 keeps w1.asset; the list names only w2; no temporary file is left.
    const std::string newer = "[{\"hash\":\"1111111111111111111111111111111111111111\"}]";
    auto replacement = signedAsset(L"w2", L"whitelist", newer);
    ASSERT_EQ(store->addAsset(replacement), AssetLoadStatus::Loaded);
    store->saveAssets(folder);
    EXPECT_EQ(fileText("w1.asset"), kWhiteData);
    EXPECT_EQ(fileText("w2.asset"), newer);
    EXPECT_NE(fileText("assets").find("\"id\":\"w2\""), std::string::npos);
    EXPECT_EQ(fileText("assets").find("\"w1\""), std::string::npos);
    for (const auto& entry : std::filesystem::directory_iterator(linuxFolder()))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();

    // A fresh store loads what was saved and tells its listeners.
    auto reloaded = makeStore();
    std::vector<std::wstring> seen;
    reloaded->addListener(L"whitelist", [&](const Asset* a) { seen.push_back(a->id()); });
    reloaded->addListener(L"blacklist", [&](const Asset* a) { seen.push_back(a->id()); });
    reloaded->loadAssets(folder);
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"b-1.0", L"w2"}));
    EXPECT_EQ(reloaded->getAsset(L"whitelist")->data(), bytes(newer));
}

TEST_F(AssetStore, AnInterruptedSaveLeavesTheOldListReadable) {
    auto store = makeStore();
    ASSERT_EQ(store->addAsset(signedAsset(L"w1", L"whitelist", kWhiteData)), AssetLoadStatus::Loaded);
    store->saveAssets(folder);
    const std::string oldList = fileText("assets");

    const std::string newer = "[{\"hash\":\"2222222222222222222222222222222222222222\"}]";
    ASSERT_EQ(store->addAsset(signedAsset(L"w2", L"whitelist", newer)), AssetLoadStatus::Loaded);
    {
        // The list file's replacement fails.
        store->setBeforeReplaceForTests([](const std::wstring& target) { return target.find(L".asset") != std::wstring::npos; });
        LogCapture log;
        store->saveAssets(folder);
        EXPECT_EQ(log.count(LogLevel::Warn, L"Failed to write asset file C:\\ProgramData\\Tavrin\\assets\\assets",
                            "AssetManager"),
                  1u)
            << log.dump();
        EXPECT_EQ(fileText("assets"), oldList);
        EXPECT_EQ(fileText("w2.asset"), newer);
    }
    {
        // A data file's replacement fails: the old list (naming files that are still there) stays too.
        const std::string newest = "[{\"hash\":\"3333333333333333333333333333333333333333\"}]";
        ASSERT_EQ(store->addAsset(signedAsset(L"w3", L"whitelist", newest)), AssetLoadStatus::Loaded);
        store->setBeforeReplaceForTests([](const std::wstring& target) { return target.find(L"w3") == std::wstring::npos; });
        LogCapture log;
        store->saveAssets(folder);
        EXPECT_EQ(log.count(LogLevel::Warn, L"Failed to write asset file C:\\ProgramData\\Tavrin\\assets\\w3.asset",
                            "AssetManager"),
                  1u)
            << log.dump();
        EXPECT_EQ(fileText("assets"), oldList);
        EXPECT_FALSE(std::filesystem::exists(linuxFolder() + "/w3.asset"));
    }
    auto reloaded = makeStore();
    reloaded->loadAssets(folder);
    EXPECT_EQ(reloaded->getAsset(L"whitelist")->id(), L"w1");
}

// A save killed between writing a file's new content and moving it over the file leaves
// "<file>.tmp"; loading removes those of the store's own files and nothing else.
TEST_F(AssetStore, LoadingRemovesWhatAKilledSaveLeftOfTheStoresOwnFiles) {
    {
        auto store = makeStore();
        ASSERT_EQ(store->addAsset(signedAsset(L"w1", L"whitelist", kWhiteData)), AssetLoadStatus::Loaded);
        store->saveAssets(folder);
    }
    const std::string list = fileText("assets");
    struct Leftover {
        const char* name;
        bool removed;
    } leftovers[] = {
        {"assets.tmp", true},
        {"w1.asset.tmp", true},
        {"retired-1.0.asset.tmp", true}, // an asset no longer held: no later save writes over it
        {"notes.tmp", false},
        {"assets.json.tmp", false},
        {"w1.tmp", false},
        {"bad id!.asset.tmp", false}, // no identifier the store would use
        {".asset.tmp", false},
    };
    for (const Leftover& l : leftovers) root.writeFile("drive_c/ProgramData/Tavrin/assets/" + std::string(l.name), "half");
    std::filesystem::create_directories(linuxFolder() + "/folder.asset.tmp");

    auto reloaded = makeStore();
    LogCapture log;
    reloaded->loadAssets(folder);
    EXPECT_EQ(reloaded->getAsset(L"whitelist")->id(), L"w1");
    EXPECT_TRUE(log.find(LogLevel::Warn).empty() && log.find(LogLevel::Error).empty()) << log.dump();
    for (const Leftover& l : leftovers)
        EXPECT_EQ(std::filesystem::exists(linuxFolder() + "/" + l.name), !l.removed) << l.name;
    EXPECT_TRUE(std::filesystem::is_directory(linuxFolder() + "/folder.asset.tmp"));
    EXPECT_EQ(fileText("assets"), list);
    EXPECT_EQ(fileText("w1.asset"), kWhiteData);
}

TEST_F(AssetStore, LoadTable) {
    const std::string whiteSig = [] {
        std::wstring s = testsupport::signAsset(serverKey().privateKey, kWhiteData);
        return std::string(s.begin(), s.end());
    }();
    const std::string blackSig = [] {
        std::wstring s = testsupport::signAsset(serverKey().privateKey, kBlackData);
        return std::string(s.begin(), s.end());
    }();
    auto entry = [](const std::string& name, const std::string& id, const std::string& sig) {
        return "\"" + name + "\":{\"id\":\"" + id + "\",\"sig\":\"" + sig + "\"}";
    };
    struct File {
        std::string name;
        std::string content;
    };
    struct Case {
        const char* what;
        std::vector<File> files;
        std::vector<std::wstring> loaded; // names held afterwards
        LogLevel level;
        const wchar_t* logged; // null: nothing at WARN or above
    } cases[] = {
        {"no list file", {{"w1.asset", kWhiteData}}, {}, LogLevel::Error, nullptr},
        {"list not an object", {{"assets", "[1,2]"}, {"w1.asset", kWhiteData}}, {}, LogLevel::Error,
         L"Failed to load assets list (not an object) File: C:\\ProgramData\\Tavrin\\assets\\assets"},
        {"list not JSON", {{"assets", "{\"whitelist\":"}}, {}, LogLevel::Error, L"Failed to load assets list ("},
        {"an escaped lone surrogate in the list",
         {{"assets", "{" + entry("whitelist", "w1", whiteSig) + ",\"x\":\"\\ud800\\u0041\"}"}, {"w1.asset", kWhiteData}},
         {},
         LogLevel::Error,
         L"Failed to load assets list (UTF-16 string has invalid low surrogate)"},
        {"a member without sig ends the loading; earlier ones stay",
         {{"assets", "{" + entry("blacklist", "b1", blackSig) + ",\"whitelist\":{\"id\":\"w1\"}}"},
          {"b1.asset", kBlackData},
          {"w1.asset", kWhiteData}},
         {L"blacklist"},
         LogLevel::Error,
         L"Failed to load assets list (Key not found)"},
        {"a missing data file",
         {{"assets", "{" + entry("blacklist", "b1", blackSig) + "," + entry("whitelist", "w1", whiteSig) + "}"},
          {"w1.asset", kWhiteData}},
         {L"whitelist"},
         LogLevel::Error,
         L"Asset blacklist was listed but not found"},
        {"a tampered data file",
         {{"assets", "{" + entry("blacklist", "b1", blackSig) + "," + entry("whitelist", "w1", whiteSig) + "}"},
          {"b1.asset", kBlackData},
          {"w1.asset", kWhiteData + " "}},
         {L"blacklist"},
         LogLevel::Warn,
         L"Invalid asset signature; id = w1, name = whitelist"},
        {"an unsafe identifier",
         {{"assets", "{" + entry("blacklist", "../../b1", blackSig) + "," + entry("whitelist", "w1", whiteSig) + "}"},
          {"w1.asset", kWhiteData}},
         {L"whitelist"},
         LogLevel::Warn,
         L"Unusable asset identifier, skipping; id = ../../b1, name = blacklist"},
        {"an unknown kind is skipped",
         {{"assets", "{" + entry("greylist", "g1", whiteSig) + "," + entry("whitelist", "w1", whiteSig) + "}"},
          {"g1.asset", kWhiteData},
          {"w1.asset", kWhiteData}},
         {L"whitelist"},
         LogLevel::Error,
         L"Invalid asset type greylist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(linuxFolder());
        auto store = makeStore();
        for (const auto& f : c.files) root.writeFile("drive_c/ProgramData/Tavrin/assets/" + f.name, f.content);
        LogCapture log;
        store->loadAssets(folder);
        std::vector<std::wstring> held;
        for (const wchar_t* name : {L"blacklist", L"whitelist"}) {
            try {
                store->getAsset(name);
                held.push_back(name);
            } catch (const tavrin::AssetNotFoundError&) {
            }
        }
        EXPECT_EQ(held, c.loaded);
        if (c.logged) {
            EXPECT_EQ(log.count(c.level, c.logged), 1u) << log.dump();
        }
        const size_t problems = log.find(LogLevel::Warn).size() + log.find(LogLevel::Error).size();
        EXPECT_EQ(problems, c.logged ? 1u : 0u) << log.dump();
    }
}

TEST_F(AssetStore, TheConstructorCreatesTheFolderOrThrows) {
    AssetManager store(RSAPublicKey(serverKey().publicKey), L"C:\\a\\b\\c");
    EXPECT_TRUE(std::filesystem::is_directory(root.driveC() + "/a/b/c"));
    EXPECT_EQ(store.folder(), L"C:\\a\\b\\c");
    root.writeFile("drive_c/plain", "x");
    EXPECT_THROW(AssetManager(RSAPublicKey(serverKey().publicKey), L"C:\\plain"), std::filesystem::filesystem_error);
}

TEST(AssetIdentifiers, OnlyPlainFileNamesAreUsable) {
    struct Case {
        std::wstring id;
        bool safe;
    } cases[] = {
        {L"5f2a-01_b.v2", true}, {std::wstring(128, L'a'), true}, {L"...", true},
        {L"", false}, {std::wstring(129, L'a'), false}, {L".", false}, {L"..", false},
        {L"a/b", false}, {L"a\\b", false}, {L"a:b", false}, {L"a b", false}, {L"\u00e9", false},
        {std::wstring(L"a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(AssetManager::isSafeAssetId(c.id), c.safe) << std::string(c.id.begin(), c.id.end());
}

} // namespace
