/*
 * Checks AssetManager, which keeps at most one signed asset per name ("whitelist" or "blacklist").
 * addAsset verifies the RSA signature against the server key, parses the data and stores the
 * asset; only then does it run that name's listeners. saveAssets writes one "<id>.asset" file per
 * held asset and then the "assets" list of ids and signatures, each through a ".tmp" file.
 * loadAssets reads the list back, and files it cannot read are retried by loadUnreadAssets. The
 * store takes Windows paths, while TestRoot maps drive C to a Linux directory, so the tests look
 * at the files through linuxFolder().
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/AssetManager.h"
#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/TestRoot.h"
#include "config/testsupport/AssetSigning.h"
#include "config/testsupport/HeldFile.h"
#include "port/testsupport/LogCapture.h"
#include "windows.h"

namespace {

using tavrin::Asset;
using tavrin::AssetLoadStatus;
using tavrin::AssetManager;
using tavrin::LogLevel;
using tavrin::crypto::RSAPublicKey;
using testsupport::HeldFile;
using testsupport::LogCapture;
using testsupport::modeOf;
using testsupport::RsaKeyPair;
using testsupport::TestRoot;

// Copies the text one char per byte; this is the form Asset::create and Asset::data use.
std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

const std::string kWhiteData = "[{\"hash\":\"0123456789abcdef0123456789abcdef01234567\"}]";
const std::string kBlackData = "[{\"hash\":\"ffffffffffffffffffffffffffffffffffffffff\"}]";

// Two key pairs for the whole test program (making them is the slow part).
const RsaKeyPair& serverKey() {
    // A function-local static is made on the first call and shared by every later test. otherKey
    // is a second, distinct pair, used for signatures that must fail against the server key.
    static const RsaKeyPair pair = testsupport::makeRsaKeyPair();
    return pair;
}
const RsaKeyPair& otherKey() {
    static const RsaKeyPair pair = testsupport::makeRsaKeyPair();
    return pair;
}

std::shared_ptr<Asset> signedAsset(const std::wstring& id, const std::wstring& name, const std::string& data,
                                   const RsaKeyPair& key = serverKey()) {
    // Signs the data with the private key. With the default key the signature matches the public
    // key that makeStore passes, so such an asset verifies.
    return Asset::create(id, name, testsupport::signAsset(key.privateKey, data), bytes(data));
}

// The names whose asset the store holds, in name order.
std::vector<std::wstring> heldNames(const AssetManager& store) {
    // getAsset throws AssetNotFoundError for a name the store does not hold. The probe order fixes
    // the result order to blacklist, then whitelist.
    std::vector<std::wstring> held;
    for (const wchar_t* name : {L"blacklist", L"whitelist"}) {
        try {
            store.getAsset(name);
            held.push_back(name);
        } catch (const tavrin::AssetNotFoundError&) {
        }
    }
    return held;
}

class AssetStore : public ::testing::Test {
protected:
    TestRoot root;
    const std::wstring folder = L"C:\\ProgramData\\Tavrin\\assets";
    // The same directory as folder, reached through the Linux path under drive C, so files can be
    // read and chmod'ed directly.
    std::string linuxFolder() const { return root.driveC() + "/ProgramData/Tavrin/assets"; }
    std::string fileText(const std::string& name) const { return testsupport::readFile(linuxFolder() + "/" + name); }
    // Every store in these tests verifies against the server public key.
    std::unique_ptr<AssetManager> makeStore() {
        return std::make_unique<AssetManager>(RSAPublicKey(serverKey().publicKey), folder);
    }
    // A whitelist w1 and a blacklist b1 stored by a store of their own.
    void storeBothLists() {
        // The saving store is destroyed on return, so the stores a test makes afterwards start
        // only from what is on disk. Callers wrap this helper in ASSERT_NO_FATAL_FAILURE, because
        // an ASSERT here only leaves the helper.
        auto store = makeStore();
        ASSERT_EQ(store->addAsset(signedAsset(L"w1", L"whitelist", kWhiteData)), AssetLoadStatus::Loaded);
        ASSERT_EQ(store->addAsset(signedAsset(L"b1", L"blacklist", kBlackData)), AssetLoadStatus::Loaded);
        store->saveAssets(folder);
        ASSERT_FALSE(store->hasUnsavedAssets());
    }
    // Widens char by char, which holds only for the ASCII file names used here.
    std::wstring windowsPath(const std::string& name) const { return folder + L"\\" + std::wstring(name.begin(), name.end()); }
};

TEST_F(AssetStore, VerificationTable) {
    auto store = makeStore();
    const std::wstring good = testsupport::signAsset(serverKey().privateKey, kWhiteData);
    std::wstring flippedSignature = good;
    // Character 10 becomes 'B' if it was 'A' and 'A' otherwise, so it always changes and stays a
    // base64 character.
    flippedSignature[10] = flippedSignature[10] == L'A' ? L'B' : L'A';
    std::string flippedData = kWhiteData;
    // Byte 5 of kWhiteData is the 's' of "hash"; flipping its lowest bit makes it 'r'.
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
    // The second case shows that line breaks inside the base64 text are skipped before decoding.
    // The last case shows that an empty payload still verifies when it was signed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto asset = std::shared_ptr<Asset>(Asset::create(L"1", L"whitelist", c.sig, bytes(c.data)));
        // Stops the loop if create gave no asset, instead of passing null to verify.
        ASSERT_TRUE(asset);
        EXPECT_EQ(store->verify(asset), c.valid);
    }
    // A null asset is reported as not verified, not dereferenced.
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
    // signAsset gives the same text for the same data and key, so this asset matches the held one
    // and is not loaded, whatever its id. No listener runs for it.
    EXPECT_EQ(store->addAsset(signedAsset(L"w1-again", L"whitelist", kWhiteData)), AssetLoadStatus::AlreadyLoaded);
    // Listeners run in the order they were registered, and only those of the asset's own name; the
    // blacklist listener stays silent.
    EXPECT_EQ(calls, (std::vector<std::wstring>{L"first w1", L"second w1"}));
    EXPECT_EQ(store->getAsset(L"whitelist"), asset);
    // The store hands the listeners of a name to the asset it loads.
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

    // The second array element has no "hash", so the signature is good but the data does not
    // parse.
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
        // Every rejection leaves the held asset in place and runs no listener. Each case logs
        // exactly one Warn or Error, counted across both levels.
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
    // Verification skips the inserted line break, but the held asset is compared by signature
    // text, so this counts as a different asset and replaces w1.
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
    // Registering after the load stores the listener on the asset without calling it, so it is
    // there for the caller to run.
    store->addListener(L"whitelist", [&](const Asset*) { ++late; });
    EXPECT_EQ(late, 0);
    ASSERT_EQ(asset->listeners().size(), 1u);
    // Calling the handed listener directly shows it is the function that was registered.
    asset->listeners()[0](asset.get());
    EXPECT_EQ(late, 1);

    // A throwing listener leaves addAsset: the asset stays stored, later listeners do not run.
    int after = 0;
    store->addListener(L"blacklist", [](const Asset*) { throw std::runtime_error("listener failed"); });
    store->addListener(L"blacklist", [&](const Asset*) { ++after; });
    auto black = signedAsset(L"b1", L"blacklist", kBlackData);
    // The asset is stored before its listeners run. The exception escapes addAsset, and the
    // listener registered after the throwing one never runs.
    EXPECT_THROW(store->addAsset(black), std::runtime_error);
    EXPECT_EQ(store->getAsset(L"blacklist"), black);
    EXPECT_EQ(after, 0);
}

TEST_F(AssetStore, AListenerMayRegisterListenersWhileItRuns) {
    auto store = makeStore();
    int nested = 0;
    for (int i = 0; i < 8; ++i) {
        // Each of the 8 listeners registers one more whitelist listener while it runs.
        store->addListener(L"whitelist", [&](const Asset*) {
            store->addListener(L"whitelist", [&](const Asset*) { ++nested; });
        });
    }
    auto asset = signedAsset(L"w1", L"whitelist", kWhiteData);
    ASSERT_EQ(store->addAsset(asset), AssetLoadStatus::Loaded);
    // The count of 16 (8 registered before plus 8 registered during the run) shows that the
    // listeners run for the asset are those registered before addAsset began. The ones added
    // during the run reach the asset but are not called for it.
    EXPECT_EQ(nested, 0); // registered during the call: handed to the asset, not called for it
    EXPECT_EQ(asset->listeners().size(), 16u);
}

TEST_F(AssetStore, GetAssetOfAMissingNameThrows) {
    auto store = makeStore();
    try {
        store->getAsset(L"whitelist");
        ADD_FAILURE() << "no exception";
    } catch (const tavrin::AssetNotFoundError& e) {
        // The message names the missing asset after "Asset not found: ".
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

    // Safe here only because base64 signatures are ASCII.
    auto narrow = [](const std::wstring& w) { return std::string(w.begin(), w.end()); };
    // The list is compact JSON keyed by name, with blacklist written before whitelist, and an id
    // and sig per entry. Each data file is named id plus ".asset" and holds the data bytes
    // exactly.
    EXPECT_EQ(fileText("assets"), "{\"blacklist\":{\"id\":\"b-1.0\",\"sig\":\"" + narrow(black->sig()) +
                                      "\"},\"whitelist\":{\"id\":\"w1\",\"sig\":\"" + narrow(white->sig()) + "\"}}");
    EXPECT_EQ(fileText("w1.asset"), kWhiteData);
    EXPECT_EQ(fileText("b-1.0.asset"), kBlackData);

    // Replacing w1 by w2 keeps w1.asset; the list names only w2; no temporary file is left.
    const std::string newer = "[{\"hash\":\"1111111111111111111111111111111111111111\"}]";
    auto replacement = signedAsset(L"w2", L"whitelist", newer);
    ASSERT_EQ(store->addAsset(replacement), AssetLoadStatus::Loaded);
    store->saveAssets(folder);
    // Saving never deletes the data file of an asset that was replaced.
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
    // Loading runs the listeners in list order: the blacklist entry first, then the whitelist.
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
        EXPECT_TRUE(store->hasUnsavedAssets());
        EXPECT_EQ(log.count(LogLevel::Warn, L"Failed to write asset file C:\\ProgramData\\Tavrin\\assets\\assets",
                            "AssetManager"),
                  1u)
            << log.dump();
        // The data files are written before the list, so w2.asset exists while the list still
        // names w1.
        EXPECT_EQ(fileText("assets"), oldList);
        EXPECT_EQ(fileText("w2.asset"), newer);
    }
    {
        // A data file's replacement fails: the old list (naming files that are still there) stays too.
        const std::string newest = "[{\"hash\":\"3333333333333333333333333333333333333333\"}]";
        ASSERT_EQ(store->addAsset(signedAsset(L"w3", L"whitelist", newest)), AssetLoadStatus::Loaded);
        // Only the target containing "w3" fails. The list is not replaced either, so the old list
        // never names a data file that was not written.
        store->setBeforeReplaceForTests([](const std::wstring& target) { return target.find(L"w3") == std::wstring::npos; });
        LogCapture log;
        store->saveAssets(folder);
        // A failed save leaves the store marked unsaved, so a later save tries again.
        EXPECT_TRUE(store->hasUnsavedAssets());
        EXPECT_EQ(log.count(LogLevel::Warn, L"Failed to write asset file C:\\ProgramData\\Tavrin\\assets\\w3.asset",
                            "AssetManager"),
                  1u)
            << log.dump();
        EXPECT_EQ(fileText("assets"), oldList);
        EXPECT_FALSE(std::filesystem::exists(linuxFolder() + "/w3.asset"));
    }
    {
        auto reloaded = makeStore();
        reloaded->loadAssets(folder);
        // A fresh store reads the old list, which still names w1.
        EXPECT_EQ(reloaded->getAsset(L"whitelist")->id(), L"w1");
    }
    // The save done again once the files can be written stores what is held.
    store->setBeforeReplaceForTests(nullptr);
    store->saveAssets(folder);
    EXPECT_FALSE(store->hasUnsavedAssets());
    auto reloaded = makeStore();
    reloaded->loadAssets(folder);
    // The retried save writes what is held now (w3), not the earlier failed states.
    EXPECT_EQ(reloaded->getAsset(L"whitelist")->id(), L"w3");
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
    // Each leftover gets made-up content; writeFile takes paths relative to the test root.
    for (const Leftover& l : leftovers) root.writeFile("drive_c/ProgramData/Tavrin/assets/" + std::string(l.name), "half");
    // A directory with a removable-looking name; the cleanup deletes files only.
    std::filesystem::create_directories(linuxFolder() + "/folder.asset.tmp");

    auto reloaded = makeStore();
    LogCapture log;
    // The cleanup removes only "assets.tmp" and "<usable id>.asset.tmp" files, including ids no
    // longer listed. Names that do not fit, or whose id fails isSafeAssetId ("bad id!" has a
    // space; ".asset.tmp" has an empty id), are kept. It logs nothing at Warn or above.
    reloaded->loadAssets(folder);
    EXPECT_EQ(reloaded->getAsset(L"whitelist")->id(), L"w1");
    EXPECT_TRUE(log.find(LogLevel::Warn).empty() && log.find(LogLevel::Error).empty()) << log.dump();
    for (const Leftover& l : leftovers)
        EXPECT_EQ(std::filesystem::exists(linuxFolder() + "/" + l.name), !l.removed) << l.name;
    EXPECT_TRUE(std::filesystem::is_directory(linuxFolder() + "/folder.asset.tmp"));
    // The cleanup leaves the completed files untouched.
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
    // Builds one list member, "name":{"id":...,"sig":...}, for the list files below.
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
        // Each case starts from an empty folder and a fresh store.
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
        // A missing or broken file is no file to read again.
        EXPECT_FALSE(store->hasUnreadAssets());
        if (c.logged) {
            EXPECT_EQ(log.count(c.level, c.logged), 1u) << log.dump();
        }
        const size_t problems = log.find(LogLevel::Warn).size() + log.find(LogLevel::Error).size();
        // Each case logs exactly one Warn or Error, or none when logged is null. The level stored
        // with a null case is not used.
        EXPECT_EQ(problems, c.logged ? 1u : 0u) << log.dump();
    }
}

TEST_F(AssetStore, TheConstructorCreatesTheFolderOrThrows) {
    AssetManager store(RSAPublicKey(serverKey().publicKey), L"C:\\a\\b\\c");
    EXPECT_TRUE(std::filesystem::is_directory(root.driveC() + "/a/b/c"));
    EXPECT_EQ(store.folder(), L"C:\\a\\b\\c");
    root.writeFile("drive_c/plain", "x");
    // A regular file named "plain" where a folder is needed makes construction throw a
    // filesystem_error.
    EXPECT_THROW(AssetManager(RSAPublicKey(serverKey().publicKey), L"C:\\plain"), std::filesystem::filesystem_error);
}

// The folder and every file the store writes are for SYSTEM and the Administrators: made so, and a
// folder or file found with a looser mode (an older installation's) restricted again.
TEST_F(AssetStore, TheFolderAndItsFilesAreForAdministratorsOnly) {
    auto store = makeStore();
    // The constructor gives the folder mode 0700, and save gives each file it writes mode 0600.
    EXPECT_EQ(modeOf(linuxFolder()), 0700u);
    ASSERT_EQ(store->addAsset(signedAsset(L"w1", L"whitelist", kWhiteData)), AssetLoadStatus::Loaded);
    store->saveAssets(folder);
    for (const char* file : {"assets", "w1.asset"}) EXPECT_EQ(modeOf(linuxFolder() + "/" + file), 0600u) << file;

    // What an older installation left, open to every account; a leftover of a killed save among it.
    store.reset();
    for (const char* file : {"assets", "w1.asset", "w2.asset.tmp"}) {
        root.writeFile("drive_c/ProgramData/Tavrin/assets/" + std::string(file), "old");
        ASSERT_EQ(::chmod((linuxFolder() + "/" + file).c_str(), 0644), 0);
    }
    // Loosens the folder before the next store is built, so the store must restrict an existing
    // folder, not just a new one.
    ASSERT_EQ(::chmod(linuxFolder().c_str(), 0755), 0);
    store = makeStore();
    EXPECT_EQ(modeOf(linuxFolder()), 0700u);
    // Loosened again after construction; saveAssets restricts the folder once more.
    ASSERT_EQ(::chmod(linuxFolder().c_str(), 0755), 0); // loosened while the agent runs
    ASSERT_EQ(store->addAsset(signedAsset(L"w2", L"whitelist", kWhiteData)), AssetLoadStatus::Loaded);
    store->saveAssets(folder);
    EXPECT_EQ(modeOf(linuxFolder()), 0700u);
    for (const char* file : {"assets", "w2.asset"}) EXPECT_EQ(modeOf(linuxFolder() + "/" + file), 0600u) << file;
    // The leftover w2.asset.tmp held "old". Save replaced it, so the data is the signed content
    // and the mode is 0600.
    EXPECT_EQ(fileText("w2.asset"), kWhiteData);
}

// Another account (nobody) can neither read the stored files nor take the whole-file lock that
// would keep the store's own reads and saves out.
TEST_F(AssetStore, AnotherAccountCannotReadOrLockTheStoredFiles) {
    // Skips unless the test runs as root, which is needed to start a program as another account.
    SKIP_UNLESS_ROOT("to run a program as another account");
    // Every folder above the store lets everybody through, as on an installed machine.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    auto store = makeStore();
    ASSERT_EQ(store->addAsset(signedAsset(L"w1", L"whitelist", kWhiteData)), AssetLoadStatus::Loaded);
    store->saveAssets(folder);
    const testsupport::ChildProcess::Options nobody{.user = testsupport::nobodyUid(),
                                                    .group = testsupport::nobodyGid()};
    const std::string squatter = testsupport::runnableByAnyAccount(testsupport::binPath("lock_squatter"));
    for (const char* file : {"assets", "w1.asset"}) {
        // The helper runs as nobody and asks for a read lock on each stored file. It must report
        // the same error for both.
        testsupport::ChildProcess lock({squatter, "ofd", "read", linuxFolder() + "/" + file, "0", "0"}, nobody);
        EXPECT_EQ(lock.readLine(), "error 13") << file;
    }
    // nobody cannot list the folder either, so ls must exit with a nonzero status.
    testsupport::ChildProcess list({"/bin/ls", linuxFolder()}, nobody);
    const auto status = list.wait();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    // The store reads and saves on.
    store->saveAssets(folder);
    EXPECT_FALSE(store->hasUnsavedAssets());
    auto reloaded = makeStore();
    reloaded->loadAssets(folder);
    EXPECT_EQ(heldNames(*reloaded), (std::vector<std::wstring>{L"whitelist"}));
}

// A stored file that exists and cannot be read is not "no stored assets": it is logged ERROR with
// its name and error, read again while it cannot be, and handed to the listeners once it can.
TEST_F(AssetStore, AStoredFileThatCannotBeReadIsLoggedAndLoadedWhenItCanBeRead) {
    struct Case {
        const char* what;
        std::string file;
        bool lock; // held open without sharing by this process; else mode 000 (an ordinary user only)
        std::vector<std::wstring> loadedAtOnce;
        const wchar_t* logged;
    } cases[] = {
        {"the list file, locked", "assets", true, {},
         L"Cannot read the stored asset list C:\\ProgramData\\Tavrin\\assets\\assets: "},
        {"a data file, locked", "b1.asset", true, {L"whitelist"},
         L"Cannot read the stored asset file C:\\ProgramData\\Tavrin\\assets\\b1.asset of blacklist: "},
        {"the list file, no access", "assets", false, {},
         L"Cannot read the stored asset list C:\\ProgramData\\Tavrin\\assets\\assets: "},
        {"a data file, no access", "b1.asset", false, {L"whitelist"},
         L"Cannot read the stored asset file C:\\ProgramData\\Tavrin\\assets\\b1.asset of blacklist: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Root reads files whatever their mode, so the mode cases run only for an ordinary user.
        if (!c.lock && testsupport::isRoot()) continue; // root reads whatever the mode
        std::filesystem::remove_all(linuxFolder());
        ASSERT_NO_FATAL_FAILURE(storeBothLists());
        const std::string linuxFile = linuxFolder() + "/" + c.file;
        // Share mode 0 keeps the file from being opened by others while held. For a mode case it
        // is released at once and mode 000 is used instead.
        HeldFile held(windowsPath(c.file), 0);
        if (c.lock) {
            ASSERT_TRUE(held.held());
        } else {
            held.release();
            ASSERT_EQ(::chmod(linuxFile.c_str(), 0), 0);
        }
        const std::string error = c.lock ? "(error 32)" : "(error 5)";

        auto store = makeStore();
        std::vector<std::wstring> handed;
        for (const wchar_t* name : {L"blacklist", L"whitelist"})
            store->addListener(name, [&](const Asset* a) { handed.push_back(a->name()); });
        LogCapture log;
        store->loadAssets(folder);
        // An unreadable list loads nothing. An unreadable data file holds back only its own asset,
        // while the other loads and its listener runs.
        EXPECT_EQ(handed, c.loadedAtOnce);
        EXPECT_EQ(heldNames(*store), c.loadedAtOnce);
        const auto errors = log.find(LogLevel::Error, c.logged, "AssetManager");
        ASSERT_EQ(errors.size(), 1u) << log.dump();
        EXPECT_NE(log.dump().find(error), std::string::npos) << log.dump();
        EXPECT_TRUE(store->hasUnreadAssets());

        // Still unreadable: logged again, nothing more loaded.
        EXPECT_FALSE(store->loadUnreadAssets());
        EXPECT_EQ(log.find(LogLevel::Error, c.logged, "AssetManager").size(), 2u) << log.dump();
        EXPECT_EQ(handed, c.loadedAtOnce);

        if (c.lock)
            held.release();
        else
            ASSERT_EQ(::chmod(linuxFile.c_str(), 0600), 0);
        // Once the file can be read, the retry returns true and runs listeners only for what it
        // newly loaded. Each name is handed over once across both loads.
        EXPECT_TRUE(store->loadUnreadAssets());
        EXPECT_FALSE(store->hasUnreadAssets());
        EXPECT_EQ(heldNames(*store), (std::vector<std::wstring>{L"blacklist", L"whitelist"}));
        EXPECT_EQ(store->getAsset(L"blacklist")->data(), bytes(kBlackData));
        std::vector<std::wstring> all = handed;
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, (std::vector<std::wstring>{L"blacklist", L"whitelist"})) << "each handed over once";
        // With nothing left unread, it returns true and calls no listener.
        EXPECT_TRUE(store->loadUnreadAssets()); // nothing left to read
        EXPECT_EQ(handed.size(), 2u);
    }
}

// While a stored list cannot be read, saving what is held keeps it stored: an unread entry stays in
// the list as it was, an unread list file stays until an asset of every kind is held anew.
TEST_F(AssetStore, AStoredListNotReadYetIsNeverSavedOver) {
    const std::string newBlack = "[{\"hash\":\"4444444444444444444444444444444444444444\"}]";
    const std::string newWhite = "[{\"hash\":\"5555555555555555555555555555555555555555\"}]";
    {
        SCOPED_TRACE("the list file unread");
        ASSERT_NO_FATAL_FAILURE(storeBothLists());
        const std::string storedList = fileText("assets");
        // FILE_SHARE_DELETE keeps the list unreadable but still lets it be replaced, so only the
        // store's own choice keeps it from being overwritten.
        HeldFile held(windowsPath("assets"), FILE_SHARE_DELETE);
        ASSERT_TRUE(held.held());
        auto store = makeStore();
        store->loadAssets(folder);
        ASSERT_TRUE(store->hasUnreadAssets());

        ASSERT_EQ(store->addAsset(signedAsset(L"w2", L"whitelist", newWhite)), AssetLoadStatus::Loaded);
        LogCapture log;
        store->saveAssets(folder);
        // The list is not replaced while only some names are held anew. w2.asset is still written,
        // and the save counts as unfinished.
        EXPECT_EQ(fileText("assets"), storedList);
        EXPECT_EQ(fileText("w2.asset"), newWhite);
        EXPECT_TRUE(store->hasUnsavedAssets());
        EXPECT_EQ(log.count(LogLevel::Warn,
                            L"Keeping the stored asset list C:\\ProgramData\\Tavrin\\assets\\assets, which could not "
                            L"be read yet",
                            "AssetManager"),
                  1u)
            << log.dump();

        // An asset of every kind held anew: whatever the unread list names is older.
        ASSERT_EQ(store->addAsset(signedAsset(L"b2", L"blacklist", newBlack)), AssetLoadStatus::Loaded);
        // With both names held anew, nothing in the unread list is newer, so the list is written
        // and the unread state is cleared.
        store->saveAssets(folder);
        EXPECT_FALSE(store->hasUnsavedAssets());
        EXPECT_FALSE(store->hasUnreadAssets());
        held.release();
        auto reloaded = makeStore();
        reloaded->loadAssets(folder);
        EXPECT_EQ(reloaded->getAsset(L"blacklist")->id(), L"b2");
        EXPECT_EQ(reloaded->getAsset(L"whitelist")->id(), L"w2");
    }
    {
        SCOPED_TRACE("a data file unread");
        std::filesystem::remove_all(linuxFolder());
        ASSERT_NO_FATAL_FAILURE(storeBothLists());
        HeldFile held(windowsPath("b1.asset"), 0);
        ASSERT_TRUE(held.held());
        auto store = makeStore();
        store->loadAssets(folder);
        ASSERT_EQ(store->addAsset(signedAsset(L"w2", L"whitelist", newWhite)), AssetLoadStatus::Loaded);
        // The unread data file's entry is written back into the list as it was, so the save
        // completes and b1 stays stored.
        store->saveAssets(folder);
        EXPECT_FALSE(store->hasUnsavedAssets());
        held.release();
        EXPECT_EQ(fileText("b1.asset"), kBlackData);
        auto reloaded = makeStore();
        reloaded->loadAssets(folder);
        EXPECT_EQ(reloaded->getAsset(L"blacklist")->id(), L"b1");
        EXPECT_EQ(reloaded->getAsset(L"whitelist")->id(), L"w2");
    }
    {
        SCOPED_TRACE("a newer asset taken before the unread one could be read");
        std::filesystem::remove_all(linuxFolder());
        ASSERT_NO_FATAL_FAILURE(storeBothLists());
        HeldFile held(windowsPath("b1.asset"), 0);
        auto store = makeStore();
        std::vector<std::wstring> handed;
        store->addListener(L"blacklist", [&](const Asset* a) { handed.push_back(a->id()); });
        store->loadAssets(folder);
        auto newer = signedAsset(L"b2", L"blacklist", newBlack);
        ASSERT_EQ(store->addAsset(newer), AssetLoadStatus::Loaded);
        held.release();
        // The retry reads b1 and returns true, but keeps the newer b2 held. The blacklist listener
        // has seen only b2.
        EXPECT_TRUE(store->loadUnreadAssets());
        EXPECT_EQ(store->getAsset(L"blacklist"), newer);
        EXPECT_EQ(handed, (std::vector<std::wstring>{L"b2"}));
    }
}

// The keep-alive thread adds and saves while another thread reads again what could not be read:
// the listeners see one list at a time.
TEST_F(AssetStore, ConcurrentLoadingAndAddingHandTheListenersOneListAtATime) {
    ASSERT_NO_FATAL_FAILURE(storeBothLists());
    HeldFile held(windowsPath("b1.asset"), 0);
    auto store = makeStore();
    // inside counts the listeners currently running; any second entrant is an overlap. The 1 ms
    // sleep widens the window in which one could happen.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> calls{0};
    for (const wchar_t* name : {L"blacklist", L"whitelist"})
        store->addListener(name, [&](const Asset*) {
            if (inside.fetch_add(1) != 0) ++overlaps;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --inside;
            ++calls;
        });
    store->loadAssets(folder);
    ASSERT_TRUE(store->hasUnreadAssets());
    std::vector<std::shared_ptr<Asset>> whites;
    // Each data is 38 '6' characters plus "10" to "29", giving 20 distinct 40-hex hashes, so none
    // is AlreadyLoaded.
    for (int i = 0; i < 20; ++i)
        whites.push_back(signedAsset(L"w" + std::to_wstring(i + 10), L"whitelist",
                                     "[{\"hash\":\"" + std::string(38, '6') + std::to_string(i + 10) + "\"}]"));
    // The reader releases b1.asset and retries until everything unread is loaded, while the main
    // thread adds and saves.
    std::thread reader([&] {
        held.release();
        while (!store->loadUnreadAssets()) std::this_thread::yield();
    });
    for (const auto& white : whites) {
        EXPECT_EQ(store->addAsset(white), AssetLoadStatus::Loaded);
        store->saveAssets(folder);
        EXPECT_NO_THROW(store->getAsset(L"whitelist"));
    }
    reader.join();
    // No two listener calls ran at once, across both threads.
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(calls.load(), 1 + 20 + 1); // w1, the twenty new ones, b1 once it could be read
    EXPECT_EQ(store->getAsset(L"blacklist")->id(), L"b1");
    // The final save stored everything, including b1 once it was read.
    EXPECT_FALSE(store->hasUnsavedAssets());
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
    // The cases accept ids of 1 to 128 characters built from ASCII letters, digits, '-', '_' and
    // '.', including "...". They reject the empty id, 129 characters, "." and "..", '/', '\', ':',
    // spaces, non-ASCII characters and an embedded NUL.
    for (const auto& c : cases) EXPECT_EQ(AssetManager::isSafeAssetId(c.id), c.safe) << std::string(c.id.begin(), c.id.end());
}

} // namespace
