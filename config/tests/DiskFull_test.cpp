// The disk under the machine root is full: saves of the configuration and of the asset store fail
// with their errors, nothing stored is lost, the process goes on, and it saves again once there is
// space. The disk is a small filesystem of the test's own, mounted over the product's folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "config/AgentParams.h"
#include "config/AssetManager.h"
#include "config/RSAPublicKey.h"
#include "config/testsupport/ConfigRoot.h"
#include "platform/testsupport/PrivateFilesystem.h"
#include "port/testsupport/LogCapture.h"
#include "support/SavedVersions.h"

namespace {

using tavrin::LogLevel;

// A file that takes every free byte of its filesystem until it is removed.
class Filler {
public:
    explicit Filler(std::string path) : path_(std::move(path)) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return;
        const std::vector<char> block(64 * 1024, 'f');
        for (size_t size = block.size(); size > 0; size /= 2)
            while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
            }
        full_ = errno == ENOSPC;
        ::close(fd);
    }
    ~Filler() { remove(); }
    bool full() const { return full_; }
    void remove() { ::unlink(path_.c_str()); }

private:
    std::string path_;
    bool full_ = false;
};

// The names in a folder, sorted.
std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// The blocked list's id that a fresh store loads from the folder.
std::wstring storedBlockedList() {
    tavrin::AssetManager store(tavrin::crypto::RSAPublicKey(), faults::kAssetsFolder);
    store.loadAssets(store.folder());
    try {
        return store.getAsset(L"blacklist")->id();
    } catch (const tavrin::AssetNotFoundError&) {
        return L"(none)";
    }
}

TEST(DiskFull, SavesFailWithTheirErrorsNothingStoredIsLostAndSavingResumesWithSpace) {
    SKIP_UNLESS_ROOT("mounting a small filesystem under the machine root");
    const auto assets = faults::signedAssets();
    if (!assets) GTEST_SKIP() << "the build was given only a public asset-signing key";
    testsupport::ConfigRoot config;
    const std::string product = config.root().driveC() + "/ProgramData/Tavrin";
    testsupport::PrivateFilesystem disk(product, "256k");
    std::filesystem::create_directories(config.path(""));
    const std::string assetsFolder = product + "/assets";

    // What is stored before the disk fills up: configuration version 0, blocked list 0.
    tavrin::Structs::AgentParams params;
    faults::applyConfigurationVersion(params, 0);
    params.save();
    tavrin::AssetManager store(tavrin::crypto::RSAPublicKey(), faults::kAssetsFolder);
    ASSERT_EQ(store.addAsset(assets->allowed), tavrin::AssetLoadStatus::Loaded);
    ASSERT_EQ(store.addAsset(assets->blocked[0]), tavrin::AssetLoadStatus::Loaded);
    store.saveAssets(store.folder());
    const std::string configBefore = config.bytes("config.json");
    const auto assetFilesBefore = names(assetsFolder);
    const std::string listBefore = testsupport::readFile(assetsFolder + "/assets");
    ASSERT_EQ(storedBlockedList(), L"bl-0");

    Filler filler(product + "/filler");
    ASSERT_TRUE(filler.full());
    {
        testsupport::LogCapture log;
        faults::applyConfigurationVersion(params, 1);
        params.save();
        EXPECT_EQ(log.count(LogLevel::Warn,
                            L"Failed to write PersistentJson, the previous content stays; file = "
                            L"C:\\ProgramData\\Tavrin\\Config\\config.json, error = 112"),
                  1u)
            << log.dump();
        EXPECT_EQ(config.bytes("config.json"), configBefore);
        EXPECT_EQ(names(config.path("")), std::vector<std::string>{"config.json"});

        // A newer blocked list is taken in memory; its files cannot be written, the stored list stays.
        ASSERT_EQ(store.addAsset(assets->blocked[1]), tavrin::AssetLoadStatus::Loaded);
        store.saveAssets(store.folder());
        EXPECT_EQ(log.count(LogLevel::Warn,
                            L"Failed to write asset file C:\\ProgramData\\Tavrin\\assets\\bl-1.asset, the old file "
                            L"stays; error = 112"),
                  1u)
            << log.dump();
        EXPECT_EQ(log.count(LogLevel::Warn, L"Not all asset files were written, keeping the old asset list "
                                            L"C:\\ProgramData\\Tavrin\\assets\\assets"),
                  1u)
            << log.dump();
        EXPECT_EQ(names(assetsFolder), assetFilesBefore);
        EXPECT_EQ(testsupport::readFile(assetsFolder + "/assets"), listBefore);
        EXPECT_EQ(storedBlockedList(), L"bl-0");

        // The next start, meanwhile, reads what was stored (its own save fails the same way).
        tavrin::Structs::AgentParams reader;
        EXPECT_EQ(faults::configurationVersionOf(reader), 0u);
        EXPECT_EQ(log.count(LogLevel::Error), 0u) << log.dump();
    }

    // Space is back: the same process saves what it holds.
    filler.remove();
    testsupport::LogCapture log;
    params.save();
    store.saveAssets(store.folder());
    EXPECT_EQ(log.count(LogLevel::Warn), 0u) << log.dump();
    tavrin::Structs::AgentParams reader;
    EXPECT_EQ(faults::configurationVersionOf(reader), 1u);
    EXPECT_EQ(storedBlockedList(), L"bl-1");
    EXPECT_EQ(names(config.path("")), std::vector<std::string>{"config.json"});
}

} // namespace
