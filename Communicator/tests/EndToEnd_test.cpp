// The communicator with real documents and a real asset store, as the agent builds them, against
// the stand-in server.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "config/AgentUid.h"
#include "config/Asset.h"
#include "config/RSAPublicKey.h"
#include "config/UserConfig.h"
#include "Communicator/testsupport/CommunicatorTesting.h"
#include "platform/testsupport/Eventually.h"
#include "tools/mgmt-server/MgmtServer.h"
#include "tools/mgmt-server/Signing.h"

using testsupport::AgentMachine;
using testsupport::finished;
using testsupport::narrow;
using testsupport::numbered;
using testsupport::eventually;
using testsupport::wide;
using mgmtserver::kKeepAliveRoute;
using mgmtserver::kRegisterRoute;
using mgmtserver::MgmtServer;
using mgmtserver::Reply;
using tavrin::LogLevel;
using web::json::value;

namespace {

// Route the threat notifications arrive on; deliveries are counted by the recorded requests whose
// status is 200.
const std::string kThreat = "/notification/threat";

// The agent's objects, built as its start-up builds them, and torn down in the reverse order.
struct Agent {
    // Members are built in declaration order: configuration must come before assets, because the
    // assets initializer reads it to find the folder. They are destroyed in reverse order.
    tavrin::AgentUid uid;
    tavrin::AgentParamsHolder configuration;
    tavrin::AssetManager assets;
    tavrin::Structs::UserConfig user;
    std::unique_ptr<tavrin::Communicator> communicator;

    // Each argument the communicator takes comes from the members above: the server and proxy from
    // user, communicatorConfig from one read of configuration, plus references to configuration
    // and assets.
    explicit Agent(tavrin::Communicator::Options options = testsupport::quickOptions())
        : assets(tavrin::crypto::RSAPublicKey(), assetsFolder(configuration)) {
        // Assets stored by an earlier run are loaded before the communicator exists, so getAsset
        // can answer right after construction, as AnAssetLivesAcrossARestart checks.
        assets.loadAssets(assets.folder());
        auto params = configuration.read();
        communicator = std::make_unique<tavrin::Communicator>(user.mgmtServer, user.proxy, params->communicatorConfig,
                                                              configuration, assets, uid.getUid(), std::move(options));
    }
    // Dropping the communicator in the body means it is gone before assets, configuration and the
    // other members it was handed are destroyed.
    ~Agent() { communicator.reset(); }

    // A backslash is added only when it is missing. "C:\Agent" and "C:\Agent\" both give
    // "C:\Agent\assets"; an empty baseDir gives plain "assets".
    static std::wstring assetsFolder(tavrin::AgentParamsHolder& configuration) {
        auto params = configuration.read();
        std::wstring base = params->installationConfig.baseDir.expanded();
        if (!base.empty() && base.back() != L'\\') base += L'\\';
        return base + L"assets";
    }
};

class EndToEnd : public ::testing::Test {
protected:
    // The served configuration sets keepAliveInterval to 1, which FirstStartWithNoFiles later
    // expects to find in the agent's document.
    void SetUp() override {
        machine = std::make_unique<AgentMachine>();
        server = std::make_unique<MgmtServer>();
        server->setConfiguration(value::parse(R"({"keepAliveInterval":1})"));
    }
    // Torn down in reverse of SetUp. Each test's Agent is local, so it is already destroyed here.
    void TearDown() override {
        server.reset();
        machine.reset();
    }

    // The installer's choice of server: "UserConfig.json" naming the stand-in.
    void installServer() {
        // Saved to disk before any test builds its Agent, so the agent's own UserConfig names this
        // server.
        tavrin::Structs::UserConfig user;
        user.mgmtServer = wide(server->url());
        user.save();
    }

    std::unique_ptr<AgentMachine> machine;
    std::unique_ptr<MgmtServer> server;
};

// Recursive list of regular files as a sorted set, so two snapshots can be compared to find the
// files that were added.
std::set<std::string> filesBelow(const std::string& folder) {
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.insert(entry.path().string());
    return files;
}

} // namespace

TEST_F(EndToEnd, FirstStartWithNoFiles) {
    // Neither document exists before the agent is built; building the Agent must create both.
    EXPECT_FALSE(std::filesystem::exists(machine->configFile("config.json")));
    EXPECT_FALSE(std::filesystem::exists(machine->configFile("AgentUid.json")));
    installServer();
    auto options = testsupport::quickOptions();
    // A 100 ms keep-alive period lets three keep-alives arrive quickly, and the loop below checks
    // that the gaps between them are at least that long.
    options.keepAliveSecond = std::chrono::milliseconds(100);
    Agent agent(options);
    EXPECT_TRUE(std::filesystem::exists(machine->configFile("config.json")));
    EXPECT_TRUE(std::filesystem::exists(machine->configFile("AgentUid.json")));
    const std::wstring uid = agent.uid.getUid();
    EXPECT_EQ(uid.size(), 40u);

    agent.communicator->start();
    // Blocks until three keep-alives are recorded and returns them, or returns fewer if they never
    // come.
    const auto keepAlives = server->waitFor(kKeepAliveRoute, 3);
    ASSERT_EQ(keepAlives.size(), 3u);
    agent.communicator->stop();

    const auto registrations = server->requests(kRegisterRoute);
    // Three keep-alives but only one registration: the agent registered once and then kept its
    // token.
    ASSERT_EQ(registrations.size(), 1u);
    const value body = registrations[0].json();
    EXPECT_EQ(body.at("uuid").as_string(), narrow(uid));
    EXPECT_TRUE(body.at("network_information").has_field("interfaces"));
    EXPECT_TRUE(body.at("hardware_information").is_object());
    EXPECT_TRUE(body.at("software_information").is_object());
    for (size_t i = 0; i < keepAlives.size(); ++i) {
        // The same token on every keep-alive shows that no re-registration replaced it between
        // them.
        EXPECT_EQ(keepAlives[i].header("AuthenticationToken"), "tok-1");
        if (i > 0) {
            EXPECT_GE(keepAlives[i].time - keepAlives[i - 1].time, std::chrono::milliseconds(100));
        }
    }
    EXPECT_EQ(AgentMachine::everConnected(), 1u);
    // The server's configuration reached the document and its file.
    auto params = agent.configuration.read();
    EXPECT_EQ(params->keepAliveInterval, 1u);
}

TEST_F(EndToEnd, AnAssetLivesAcrossARestart) {
    installServer();
    const std::string first = mgmtserver::hashListAsset({mgmtserver::sha1Hex("one")});
    server->addAsset("bl-1", "blacklist", first);
    {
        Agent agent;
        agent.communicator->start();
        // Waits for the single download of bl-1, then for one more keep-alive, so the asset is
        // handled before the agent is destroyed.
        ASSERT_EQ(server->waitFor("/assets/*", 1).size(), 1u);
        server->waitFor(kKeepAliveRoute, server->requests(kKeepAliveRoute).size() + 1);
    }
    {
        // The next start holds the stored asset and does not download it again.
        Agent agent;
        // Loaded from disk at construction, before start, with no download.
        EXPECT_EQ(agent.assets.getAsset(L"blacklist")->id(), L"bl-1");
        std::atomic<int> calls{0};
        // The listener must only ever see bl-2; by the time the communicator stops it must have
        // counted two calls.
        agent.assets.addListener(L"blacklist", [&](const tavrin::Asset* asset) {
            EXPECT_EQ(asset->id(), L"bl-2");
            ++calls;
        });
        agent.communicator->start();
        server->waitFor(kKeepAliveRoute, server->requests(kKeepAliveRoute).size() + 2);
        // Two more keep-alives have passed, and the download count is still the one from the first
        // run.
        EXPECT_EQ(server->requests("/assets/*").size(), 1u);

        // A new version replaces it.
        server->removeAsset("bl-1");
        server->addAsset("bl-2", "blacklist", mgmtserver::hashListAsset({mgmtserver::sha1Hex("two")}));
        ASSERT_EQ(server->waitFor("/assets/*", 2).size(), 2u);
        server->waitFor(kKeepAliveRoute, server->requests(kKeepAliveRoute).size() + 1);
        agent.communicator->stop();
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(agent.assets.getAsset(L"blacklist")->id(), L"bl-2");
    }
    // The assets list on disk names bl-2 after the restart. The file for bl-1 is still present
    // with its original bytes.
    const value list = value::parse(testsupport::readFile(machine->assetsPath("assets")));
    EXPECT_EQ(list.at("blacklist").at("id").as_string(), "bl-2");
    EXPECT_EQ(testsupport::readFile(machine->assetsPath("bl-1.asset")), first);
    EXPECT_TRUE(std::filesystem::exists(machine->assetsPath("bl-2.asset")));
}

TEST_F(EndToEnd, AThreatIsDeliveredExactlyOnceWhenTheTokenIsLost) {
    installServer();
    Agent agent;
    agent.communicator->start();
    ASSERT_EQ(server->waitFor(kKeepAliveRoute, 1).size(), 1u);
    // Revoked after the first keep-alive, so the notification's first attempt meets a refused
    // token.
    server->revokeToken();
    auto task = agent.communicator->sendNotification(L"/notification/threat", numbered(1));
    ASSERT_TRUE(finished(task));
    EXPECT_EQ(task.get(), value::object());
    server->waitFor(kKeepAliveRoute, server->requests(kKeepAliveRoute).size() + 2);
    agent.communicator->stop();
    size_t delivered = 0;
    // Only answers with status 200 count; the refused attempt is recorded but not counted, and
    // exactly one must succeed.
    for (const auto& request : server->requests(kThreat)) delivered += request.status == 200;
    EXPECT_EQ(delivered, 1u);
}

TEST_F(EndToEnd, TheServerIsDownAtStartThenUp) {
    installServer();
    // The server is stopped before the agent starts, so registration fails from the first try.
    server->stop();
    testsupport::LogCapture log;
    Agent agent;
    agent.communicator->start();
    auto task = agent.communicator->sendNotification(L"/notification/threat", numbered(1));
    // At least two failure warnings show the agent retries. The notification queued meanwhile must
    // stay unfinished until the server is back.
    ASSERT_TRUE(eventually([&] { return log.count(LogLevel::Warn, L"Registration failure; waiting") >= 2; }))
        << log.dump();
    EXPECT_FALSE(task.is_done());
    server->start();
    ASSERT_TRUE(finished(task));
    EXPECT_EQ(task.get(), value::object());
    ASSERT_GE(server->waitFor(kKeepAliveRoute, 2).size(), 2u);
    agent.communicator->stop();
    // Delivered once (an attempt with a token the keep-alive's registration replaced is refused
    // and sent again).
    size_t delivered = 0;
    for (const auto& request : server->requests(kThreat)) {
        delivered += request.status == 200;
        if (request.status != 200) {
            // Any attempt that was not accepted must have been refused by the token check, and by
            // nothing else.
            EXPECT_EQ(request.answeredBy, "auth");
        }
    }
    EXPECT_EQ(delivered, 1u);
    EXPECT_EQ(AgentMachine::everConnected(), 1u);
}

TEST_F(EndToEnd, HostileIdentifiersWriteNothingOutsideTheAssetsFolder) {
    installServer();
    const std::string bytes = mgmtserver::hashListAsset({mgmtserver::sha1Hex("x")});
    const std::string sig = server->signer().signBase64(bytes);
    value assets = value::array();
    size_t i = 0;
    // Nine identifiers, each signed with a valid signature, so only the identifier check can
    // reject them.
    for (const char* id : {"../../outside", "..", ".", "a/b", "a\\b", "%2e%2e", "C:\\outside", "", "x y"}) {
        value entry = value::object();
        entry["id"] = value::string(id);
        entry["name"] = value::string("blacklist");
        entry["sig"] = value::string(sig);
        assets[i++] = entry;
    }
    value reply = value::object();
    reply["configuration"] = value::object();
    reply["assets"] = assets;
    reply["commands"] = value::array();
    // A command whose identifier tries to climb out of its path segment.
    reply["commands"][0] = MgmtServer::command("../../escape", "mitigation.shutdown");
    server->queueKeepAliveReply(reply);

    const std::string rootFolder = machine->root().path();
    const auto before = filesBelow(rootFolder);
    testsupport::LogCapture log;
    {
        Agent agent;
        agent.communicator->start();
        ASSERT_EQ(server->waitFor("/commands/*", 1).size(), 1u);
        server->waitFor(kKeepAliveRoute, 2);
    }
    EXPECT_TRUE(server->requests("/assets/*").empty());
    // One warning per identifier: all nine are skipped, and none is downloaded.
    EXPECT_EQ(log.count(LogLevel::Warn, L"Unusable asset identifier, skipping"), 9u) << log.dump();
    const auto results = server->commandResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].id, "../../escape");
    // Both slashes are percent-encoded, so the command identifier stays a single path segment in
    // the result's URL.
    EXPECT_EQ(results[0].rawSegment, "..%2F..%2Fescape");
    // New files: the documents and the assets list, nothing else.
    std::set<std::string> added;
    for (const auto& file : filesBelow(rootFolder))
        if (!before.count(file)) added.insert(file);
    for (const auto& file : added) {
        // Allowed new files: anything under the documents folder, the assets list, or files under
        // registry/ or objects/ of the root.
        const bool expected = file.rfind(machine->configFile(""), 0) == 0 || file == machine->assetsPath("assets") ||
                              file.rfind(rootFolder + "/registry/", 0) == 0 || file.rfind(rootFolder + "/objects/", 0) == 0;
        EXPECT_TRUE(expected) << file;
    }
}
