// A process killed (SIGKILL) in the middle of saving the configuration or the asset list: whatever the
// moment, the next reader finds the previous or the new file, never a broken one, and the stored
// asset list still loads. The saving process is the helper document_saver; the test kills it at
// random points, many times over.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "config/AgentParams.h"
#include "config/AssetManager.h"
#include "config/RSAPublicKey.h"
#include "config/testsupport/ConfigRoot.h"
#include "platform/testsupport/ChildProcess.h"
#include "port/testsupport/LogCapture.h"
#include "support/SavedVersions.h"

namespace {

using tavrin::LogLevel;
using testsupport::ChildProcess;

constexpr int kKills = 40;

std::string saver() { return testsupport::binPath("document_saver"); }

// Random kill points, reproducible from the seed that a failure prints.
struct KillPoints {
    unsigned seed = std::random_device{}();
    std::mt19937 random{seed};
    std::chrono::microseconds next(std::chrono::microseconds longest) {
        return std::chrono::microseconds(std::uniform_int_distribution<long>(0, longest.count())(random));
    }
};

// Starts the helper, waits for its line, lets it run for `after`, then kills it.
void killWhileSaving(const std::string& mode, const std::string& line, std::chrono::microseconds after) {
    ChildProcess child({saver(), mode});
    ASSERT_TRUE(child.waitForLine(line)) << mode << " did not start";
    std::this_thread::sleep_for(after); // picks the kill point, orders nothing
    child.signal(SIGKILL);
    ASSERT_TRUE(child.wait());
}

class KillDuringSave : public ::testing::Test {
protected:
    testsupport::ConfigRoot config;

    // What the next start reads: the configuration document as the agent loads it.
    void expectAWholeConfiguration(int kill) {
        testsupport::LogCapture log;
        tavrin::Structs::AgentParams params;
        EXPECT_TRUE(faults::configurationVersionOf(params).has_value())
            << "kill " << kill << ": neither version, keepAliveInterval = " << params.keepAliveInterval;
        EXPECT_EQ(log.count(LogLevel::Error), 0u) << "kill " << kill << "\n" << log.dump();
    }
};

TEST_F(KillDuringSave, TheConfigurationIsThePreviousOrTheNewOne) {
    KillPoints points;
    SCOPED_TRACE("seed " + std::to_string(points.seed));
    for (int kill = 0; kill < kKills && !HasFailure(); ++kill) {
        killWhileSaving("config", "ready", points.next(std::chrono::milliseconds(20)));
        expectAWholeConfiguration(kill);
    }
    // The reader's own save leaves nothing of the killed saves behind in the folder.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(config.path("")))
        if (entry.path().filename() != "config.json") left.push_back(entry.path().filename());
    EXPECT_TRUE(left.empty()) << left.size() << " files left, first " << left.front();
}

TEST_F(KillDuringSave, TheFirstSaveLeavesNoFileOrAWholeOne) {
    // How long a whole run takes here, so that the kill points spread over all of it.
    const auto start = std::chrono::steady_clock::now();
    {
        ChildProcess child({saver(), "first"});
        ASSERT_TRUE(child.waitForLine("saved"));
        ASSERT_TRUE(child.wait());
    }
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    KillPoints points;
    SCOPED_TRACE("seed " + std::to_string(points.seed));
    for (int kill = 0; kill < kKills && !HasFailure(); ++kill) {
        std::filesystem::remove_all(config.path(""));
        std::filesystem::create_directories(config.path(""));
        {
            ChildProcess child({saver(), "first"});
            std::this_thread::sleep_for(points.next(whole)); // picks the kill point, orders nothing
            child.signal(SIGKILL);
            ASSERT_TRUE(child.wait());
        }
        if (!config.exists("config.json")) continue;
        testsupport::LogCapture log;
        tavrin::Structs::AgentParams params;
        EXPECT_EQ(params.version, L"1.8.4") << "kill " << kill;
        EXPECT_EQ(log.count(LogLevel::Error), 0u) << "kill " << kill << "\n" << log.dump();
    }
}

TEST_F(KillDuringSave, TheStoredAssetListStillLoadsAndBlockingCanResumeFromIt) {
    if (!faults::signedAssets()) GTEST_SKIP() << "the build was given only a public asset-signing key";
    KillPoints points;
    SCOPED_TRACE("seed " + std::to_string(points.seed));
    for (int kill = 0; kill < kKills && !HasFailure(); ++kill) {
        killWhileSaving("assets", "ready", points.next(std::chrono::milliseconds(20)));

        // The next start: the blocked list reaches its listener from the stored files alone.
        testsupport::LogCapture log;
        tavrin::AssetManager store(tavrin::crypto::RSAPublicKey(), faults::kAssetsFolder);
        std::vector<std::pair<std::wstring, std::set<tavrin::Sha1Digest>>> handed;
        store.addListener(L"blacklist", [&](const tavrin::Asset* asset) {
            auto list = dynamic_cast<const tavrin::HashListAsset*>(asset);
            handed.emplace_back(asset->id(), list ? list->hashes() : std::set<tavrin::Sha1Digest>{});
        });
        store.loadAssets(store.folder());
        ASSERT_EQ(handed.size(), 1u) << "kill " << kill << "\n" << log.dump();
        const unsigned version = handed[0].first == L"bl-1" ? 1 : 0;
        EXPECT_EQ(handed[0].first, L"bl-" + std::to_wstring(version)) << "kill " << kill;
        EXPECT_EQ(handed[0].second, faults::blockedDigests(version)) << "kill " << kill;
        EXPECT_EQ(store.getAsset(L"whitelist")->id(), L"wl-1") << "kill " << kill;
        EXPECT_EQ(log.count(LogLevel::Error), 0u) << "kill " << kill << "\n" << log.dump();
        EXPECT_EQ(log.count(LogLevel::Warn), 0u) << "kill " << kill << "\n" << log.dump();
    }
}

} // namespace
