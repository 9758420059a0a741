// The agent object in the test process, against the stand-in management server, without a driver:
// its background tasks and its configuration listener.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "agent/Agent.h"
#include "agent/WinsockSession.h"
#include "config/AgentUid.h"
#include "config/RSAPublicKey.h"
#include "config/UserConfig.h"
#include "port/strings/Strings.h"
#include "port/testsupport/LogCapture.h"
#include "support/AgentTesting.h"
#include "tools/mgmt-server/MgmtServer.h"
#include "win/machine.h"
#include "windows.h"

namespace {

using agenttest::MachineRoot;
using mgmtserver::MgmtServer;
using web::json::value;

const std::string kInventoryRoute = "/notification/application-inventory";

std::wstring assetsFolder(tavrin::AgentParamsHolder& configuration) {
    auto params = configuration.read();
    std::wstring base = params->installationConfig.baseDir.expanded();
    if (!base.empty() && base.back() != L'\\') base += L'\\';
    return base + L"assets";
}

// Counts the inventory passes and lets a test wait for more of them.
class PassCounter {
public:
    void operator()() {
        std::lock_guard<std::mutex> guard(mutex_);
        ++passes_;
        changed_.notify_all();
    }
    size_t passes() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return passes_;
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return passes_ >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    size_t passes_ = 0;
};

// The process-wide objects the agent program makes before main, with Winsock started as its main does.
struct AgentProcess {
    struct Winsock {
        Winsock() { tavrin::startWinsock(); }
        ~Winsock() { tavrin::stopWinsock(); }
    } winsock;
    tavrin::AgentUid uid;
    tavrin::AgentParamsHolder configuration;
    tavrin::AssetManager assets{tavrin::crypto::RSAPublicKey(), assetsFolder(configuration)};
};

class AgentObject : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::make_unique<MachineRoot>();
        server = std::make_unique<MgmtServer>();
        server->setConfiguration(value::parse(R"({"keepAliveInterval":1})"));
        tavrin::Structs::UserConfig user;
        user.mgmtServer = utf8ToUtf16(server->url());
        user.save();
        process = std::make_unique<AgentProcess>();
    }
    void TearDown() override {
        process.reset();
        server.reset();
        root.reset();
    }

    tavrin::Agent::Options quickOptions() {
        tavrin::Agent::Options options;
        options.communicator.registrationInterval = std::chrono::milliseconds(50);
        options.communicator.keepAliveSecond = std::chrono::milliseconds(20);
        options.core.loop = {20, 20};
        options.core.mitigator.listProcesses = [] { return std::vector<DWORD>{}; };
        options.inventorySecondMs = 10;
        options.afterInventoryPass = [this] { passes(); };
        return options;
    }

    // Adds an application to the machine's uninstall entries (text sizes count 2 bytes per character).
    static void installApplication(const std::wstring& name) {
        HKEY key = nullptr;
        const std::wstring path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + name;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        const std::wstring display = name;
        const std::wstring uninstall = L"C:\\uninstall.exe";
        RegSetValueExW(key, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(display.c_str()),
                       static_cast<DWORD>((display.size() + 1) * 2));
        RegSetValueExW(key, L"UninstallString", 0, REG_SZ, reinterpret_cast<const BYTE*>(uninstall.c_str()),
                       static_cast<DWORD>((uninstall.size() + 1) * 2));
        RegCloseKey(key);
    }

    std::unique_ptr<MachineRoot> root;
    std::unique_ptr<MgmtServer> server;
    std::unique_ptr<AgentProcess> process;
    PassCounter passes;
};

// The machine's software list is real (its Debian packages), and other programs may install
// packages meanwhile: so the test asks that every inventory sent differs from the one before it.
bool eachDiffersFromThePrevious(const std::vector<mgmtserver::RecordedRequest>& inventories) {
    for (size_t i = 1; i < inventories.size(); ++i)
        if (inventories[i].json().at("data") == inventories[i - 1].json().at("data")) return false;
    return true;
}

TEST_F(AgentObject, TheInventoryIsSentOnceAgainAfterAChangeAndNotWhenUnchanged) {
    {
        auto params = process->configuration.write();
        params->softwareInventoryInterval = 1;
    }
    tavrin::Agent agent(process->configuration, process->assets, process->uid.getUid(), quickOptions());
    agent.start();
    ASSERT_TRUE(passes.waitFor(3));
    const auto first = server->requests(kInventoryRoute);
    ASSERT_GE(first.size(), 1u);
    EXPECT_TRUE(eachDiffersFromThePrevious(first));
    const uint32_t firstCrc = process->configuration.read()->softwareInventoryCrc;
    EXPECT_NE(firstCrc, 0u);

    ASSERT_NO_FATAL_FAILURE(installApplication(L"AgentTestApplication"));
    ASSERT_TRUE(passes.waitFor(passes.passes() + 3));
    const auto changed = server->requests(kInventoryRoute);
    ASSERT_GT(changed.size(), first.size());
    EXPECT_NE(changed.back().body.find("\"name\":\"AgentTestApplication\""), std::string::npos);
    EXPECT_NE(process->configuration.read()->softwareInventoryCrc, firstCrc);

    ASSERT_TRUE(passes.waitFor(passes.passes() + 3));
    EXPECT_TRUE(eachDiffersFromThePrevious(server->requests(kInventoryRoute)));
    agent.stop();
}

TEST_F(AgentObject, AnInventoryTheServerDroppedIsSentAgain) {
    {
        auto params = process->configuration.write();
        params->softwareInventoryInterval = 1;
    }
    server->script(kInventoryRoute, mgmtserver::Reply::withStatus(400));
    tavrin::Agent agent(process->configuration, process->assets, process->uid.getUid(), quickOptions());
    agent.start();
    ASSERT_TRUE(passes.waitFor(4));
    const auto inventories = server->requests(kInventoryRoute);
    ASSERT_GE(inventories.size(), 2u);
    EXPECT_EQ(inventories[0].status, 400);
    EXPECT_EQ(inventories[1].status, 200);
    agent.stop();
}

TEST_F(AgentObject, APurgeRequestDeletesTheDumpsOfBothFoldersAndClearsTheFlag) {
    std::wstring dumps;
    std::wstring userDumps;
    {
        auto params = process->configuration.read();
        dumps = params->installationConfig.getCrashDumpsDir();
        userDumps = params->installationConfig.getUserCrashDumpsDir();
    }
    const std::string dumpsLinux = platform::toLinuxPath(dumps).value_or("");
    const std::string userDumpsLinux = platform::toLinuxPath(userDumps).value_or("");
    for (const std::string& folder : {dumpsLinux, userDumpsLinux}) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/one.dmp") << "dump";
        std::ofstream(folder + "/keep.txt") << "text";
    }
    tavrin::Agent agent(process->configuration, process->assets, process->uid.getUid(), quickOptions());
    {
        auto params = process->configuration.write();
        params->writePurgeCrashDumps(true);
    }
    ASSERT_TRUE(agenttest::eventually([&] {
        return !std::filesystem::exists(dumpsLinux + "/one.dmp") && !std::filesystem::exists(userDumpsLinux + "/one.dmp");
    }));
    EXPECT_TRUE(std::filesystem::exists(dumpsLinux + "/keep.txt"));
    EXPECT_TRUE(std::filesystem::exists(userDumpsLinux + "/keep.txt"));
    EXPECT_FALSE(process->configuration.read()->purgeCrashDumps);
    // Saved so: the document loaded anew has the flag cleared.
    tavrin::Structs::AgentParams reloaded;
    EXPECT_FALSE(reloaded.purgeCrashDumps);
}

} // namespace
