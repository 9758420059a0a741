// The lists the agent stores (the asset store's files and the saved hash list): for SYSTEM and the
// Administrators only, read again when they cannot be read, saved again when they could not be saved.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "agent/Agent.h"
#include "agent/Mitigator.h"
#include "agent/WinsockSession.h"
#include "agent/testsupport/AgentInProcess.h"
#include "agent/testsupport/AgentServiceDriver.h"
#include "agent/testsupport/KernelSide.h"
#include "config/AgentUid.h"
#include "config/RSAPublicKey.h"
#include "config/testsupport/HeldFile.h"
#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/Eventually.h"
#include "platform/testsupport/TestRoot.h"
#include "port/registry/RegKey.h"
#include "port/strings/Strings.h"
#include "port/testsupport/LogCapture.h"
#include "tools/mgmt-server/MgmtServer.h"
#include "tools/mgmt-server/Signing.h"
#include "host/machine.h"
#include "host/text.h"
#include "windows.h"

namespace storedlists {

using tavrin::LogLevel;
using testsupport::HeldFile;
using testsupport::LogCapture;
using testsupport::modeOf;

// The digests and flags of an UpdateHashesRequest, or of a saved list (the request without its code).
std::map<tavrin::Sha1Digest, uint8_t> recordsOf(const std::vector<uint8_t>& body) {
    std::map<tavrin::Sha1Digest, uint8_t> records;
    uint32_t count = 0;
    if (body.size() < 4) return records;
    std::memcpy(&count, body.data(), 4);
    for (uint32_t i = 0; i < count && 4 + 21 * (i + 1) <= body.size(); ++i) {
        tavrin::Sha1Digest digest;
        std::memcpy(digest.data(), body.data() + 4 + 21 * i, 20);
        records[digest] = body[4 + 21 * i + 20];
    }
    return records;
}

tavrin::Sha1Digest digestOfHex(const std::string& hex) {
    tavrin::Sha1Digest digest{};
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return digest;
}

std::vector<uint8_t> fileBytes(const std::string& path) {
    const std::string text = testsupport::readFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

class StoredLists : public testsupport::AgentInProcessTest {
protected:
    // Saves and reads of the stored lists tried again at test speed as well.
    static tavrin::Agent::Options quickOptions() {
        tavrin::Agent::Options options = AgentInProcessTest::quickOptions();
        options.core.mitigator.saveRetryMs = 20;
        options.core.mitigator.saveRetryMaxMs = 100;
        options.storedAssetsRetryMs = 20;
        options.storedAssetsRetryMaxMs = 100;
        return options;
    }

    std::string assetsFolder() const { return root->dataFolder() + "/assets"; }
    std::string savedHashList() const { return root->dataFolder() + "/SavedHashes.bin"; }

};

// On a machine made by machine setup, another account (nobody) can neither read nor lock what the
// agent stored: the asset list, the asset's data file, the saved hash list.
TEST_F(StoredLists, AnotherAccountCannotReadOrLockWhatTheAgentStored) {
    SKIP_UNLESS_ROOT("to run a program as another account");
    const std::string digest = mgmtserver::sha1Hex("a listed program");
    server->addAsset("bl-1", "blacklist", mgmtserver::hashListAsset({digest}));
    tavrin::Agent agent(process->configuration, process->assets, process->uid.getUid(), quickOptions());
    agent.start();
    ASSERT_TRUE(testsupport::eventually([&] {
        return testsupport::readFile(assetsFolder() + "/assets").find("bl-1") != std::string::npos &&
               recordsOf(fileBytes(savedHashList())).count(digestOfHex(digest)) == 1;
    }));
    EXPECT_EQ(modeOf(assetsFolder()), 0700u);
    const std::vector<std::string> stored = {assetsFolder() + "/assets", assetsFolder() + "/bl-1.asset", savedHashList()};
    for (const std::string& file : stored) EXPECT_EQ(modeOf(file), 0600u) << file;

    const testsupport::ChildProcess::Options nobody{.user = testsupport::nobodyUid(),
                                                    .group = testsupport::nobodyGid()};
    const std::string squatter = testsupport::runnableByAnyAccount(testsupport::binPath("lock_squatter"));
    for (const std::string& file : stored) {
        testsupport::ChildProcess lock({squatter, "ofd", "read", file, "0", "0"}, nobody);
        EXPECT_EQ(lock.readLine(), "error 13") << file;
    }
    testsupport::ChildProcess list({"/bin/ls", assetsFolder()}, nobody);
    const auto status = list.wait();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    agent.stop();
}

// A stored list the agent cannot read when it is built (held by a process of an administrator) is
// logged ERROR and applied once it can be read: the driver gets it as from a load.
TEST_F(StoredLists, AStoredListThatCannotBeReadReachesTheDriverOnceItCanBe) {
    const std::vector<uint8_t> key = mgmtserver::buildSigningKey();
    if (key.empty()) GTEST_SKIP() << "the build was given only a public asset-signing key";
    const mgmtserver::Signer signer(key);
    const std::string digest = mgmtserver::sha1Hex("a listed program");
    const std::string data = mgmtserver::hashListAsset({digest});
    const std::string signature = signer.signBase64(data);
    struct Case {
        const char* what;
        const char* held;
        const wchar_t* logged;
    } cases[] = {
        {"the list file", "assets", L"Cannot read the stored asset list C:\\ProgramData\\Tavrin\\assets\\assets: "},
        {"the data file", "bl-1.asset",
         L"Cannot read the stored asset file C:\\ProgramData\\Tavrin\\assets\\bl-1.asset of blacklist: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            tavrin::AssetManager store(tavrin::crypto::RSAPublicKey(), process->assets.folder());
            auto asset = tavrin::Asset::create(L"bl-1", L"blacklist", utf8ToUtf16(signature),
                                               std::vector<uint8_t>(data.begin(), data.end()));
            ASSERT_EQ(store.addAsset(asset), tavrin::AssetLoadStatus::Loaded);
            store.saveAssets(store.folder());
        }
        // The agent program's store, as made before main.
        tavrin::AssetManager assets(tavrin::crypto::RSAPublicKey(), process->assets.folder());
        testsupport::RecordingPort driver;
        ASSERT_EQ(driver.status, 0);
        HeldFile held(platform::toWindowsPath(assetsFolder() + "/" + c.held), 0);
        ASSERT_TRUE(held.held());
        LogCapture log;
        tavrin::Agent agent(process->configuration, assets, process->uid.getUid(), quickOptions());
        EXPECT_GE(log.count(LogLevel::Error, c.logged, "AssetManager"), 1u) << log.dump();
        EXPECT_NE(log.dump().find("(error 32)"), std::string::npos) << log.dump();
        // Nothing listed reaches the driver while the list cannot be read.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(driver.requests().empty());
        EXPECT_GE(log.count(LogLevel::Error, c.logged, "AssetManager"), 2u) << "tried again\n" << log.dump();

        held.release();
        ASSERT_TRUE(driver.waitForRequests(1)) << log.dump();
        const std::vector<uint8_t> request = driver.requests()[0];
        ASSERT_GE(request.size(), 4u);
        EXPECT_EQ(recordsOf(std::vector<uint8_t>(request.begin() + 4, request.end())),
                  (std::map<tavrin::Sha1Digest, uint8_t>{{digestOfHex(digest), tavrin::Mitigator::kBlocked}}));
        EXPECT_EQ(assets.getAsset(L"blacklist")->id(), L"bl-1");
        EXPECT_TRUE(testsupport::eventually([&] { return !assets.hasUnreadAssets(); }));
        EXPECT_EQ(log.count(LogLevel::Info, L"The stored assets that could not be read before were read", "AssetManager"),
                  1u)
            << log.dump();
    }
}

// A saved hash list whose file could not be written (held by a process of an administrator) is
// written once it can be, in a file of its own for SYSTEM and the Administrators, with the list
// applied last: newer lists come concurrently with the saving again. What an older installation
// left open is not reused.
TEST_F(StoredLists, AHashListThatCouldNotBeSavedIsSavedOnceItCanBeWithNewerListsComingConcurrently) {
    root->writeFile("ProgramData/Tavrin/SavedHashes.bin", "old");
    root->writeFile("ProgramData/Tavrin/SavedHashes.bin.tmp", "left");
    for (const std::string& file : {savedHashList(), savedHashList() + ".tmp"})
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    tavrin::Mitigator::Options options;
    options.listProcesses = [] { return std::vector<DWORD>{}; };
    options.saveRetryMs = 20;
    options.saveRetryMaxMs = 100;
    testsupport::RecordingChannel channel;
    tavrin::ThreatManager threats(&channel);
    tavrin::Mitigator mitigator(&threats, options);

    LogCapture log;
    HeldFile held(platform::toWindowsPath(savedHashList()), 0);
    ASSERT_TRUE(held.held());
    std::set<tavrin::Sha1Digest> list;
    for (char digit : std::string("12345")) {
        list.insert(digestOfHex(std::string(40, digit)));
        mitigator.replaceHashList(0, list);
        std::this_thread::sleep_for(std::chrono::milliseconds(30)); // the saving again runs meanwhile
    }
    // Each list failed, and so does the saving again while the file is held.
    ASSERT_TRUE(testsupport::eventually([&] {
        return log.count(LogLevel::Error, L"Failed to query SavedHashesPath, err = ", "Mitigator") >= 6;
    })) << log.dump();
    EXPECT_EQ(testsupport::readFile(savedHashList()), "old");

    held.release();
    std::map<tavrin::Sha1Digest, uint8_t> last;
    for (const auto& digest : list) last[digest] = tavrin::Mitigator::kBlocked;
    ASSERT_TRUE(testsupport::eventually([&] { return fileBytes(savedHashList()) == tavrin::Mitigator::hashListBody(last); }))
        << log.dump();
    EXPECT_EQ(modeOf(savedHashList()), 0600u);
    EXPECT_FALSE(std::filesystem::exists(savedHashList() + ".tmp"));
    EXPECT_TRUE(testsupport::eventually([&] {
        return log.count(LogLevel::Info, L"The hash list that could not be saved before is saved", "Mitigator") == 1;
    })) << log.dump();
}

// An asset list the agent could not save is saved at the next keep-alive, also when the server has
// gone away since (its keep-alives get no reply).
TEST_F(StoredLists, AnAssetListThatCouldNotBeSavedIsSavedAtTheNextKeepAliveWithTheServerAway) {
    server->addAsset("bl-1", "blacklist", mgmtserver::hashListAsset({mgmtserver::sha1Hex("a listed program")}));
    std::atomic<bool> failSaves{true};
    process->assets.setBeforeReplaceForTests([&](const std::wstring&) { return !failSaves.load(); });
    LogCapture log;
    tavrin::Agent agent(process->configuration, process->assets, process->uid.getUid(), quickOptions());
    agent.start();
    ASSERT_TRUE(testsupport::eventually([&] {
        return log.count(LogLevel::Warn, L"Failed to write asset file", "AssetManager") > 0 &&
               log.count(LogLevel::Info, L"Asset successfully loaded; id = bl-1", "AssetManager") > 0;
    })) << log.dump();
    server->stop();
    const size_t failedBefore = log.count(LogLevel::Warn, L"Failed to write asset file", "AssetManager");
    ASSERT_TRUE(testsupport::eventually([&] {
        return log.count(LogLevel::Warn, L"Failed to write asset file", "AssetManager") > failedBefore;
    })) << "saved again while the server is away\n"
        << log.dump();
    EXPECT_EQ(testsupport::readFile(assetsFolder() + "/assets").find("bl-1"), std::string::npos);

    failSaves = false;
    ASSERT_TRUE(testsupport::eventually([&] {
        return testsupport::readFile(assetsFolder() + "/assets").find("bl-1") != std::string::npos;
    })) << log.dump();
    EXPECT_GE(log.count(LogLevel::Info, L"Saving the assets that could not be saved before", "Communicator"), 1u);
    agent.stop();
    process->assets.setBeforeReplaceForTests(nullptr);

    // The next start applies the list it stored, the server still away.
    tavrin::AssetManager restarted(tavrin::crypto::RSAPublicKey(), process->assets.folder());
    restarted.loadAssets(restarted.folder());
    EXPECT_EQ(restarted.getAsset(L"blacklist")->id(), L"bl-1");
}

} // namespace storedlists
