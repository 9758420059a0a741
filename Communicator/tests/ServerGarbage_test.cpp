// Garbage from the management server: bodies that are not JSON, JSON of the wrong types, huge
// numbers, hostile identifiers, an oversized body. The client refuses each with its error, goes on
// with the next exchange, and nothing stored changes: the configuration file, the asset files and
// a notification queued meanwhile, which reaches the server once, intact.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "Communicator/CommunicatorClient.h"
#include "config/Asset.h"
#include "Communicator/testsupport/CommunicatorFixture.h"
#include "platform/testsupport/Eventually.h"
#include "tools/mgmt-server/Signing.h"

using mgmtserver::kKeepAliveRoute;
using mgmtserver::kRegisterRoute;
using mgmtserver::MgmtServer;
using mgmtserver::RecordedRequest;
using mgmtserver::Reply;
using tavrin::LogLevel;
using testsupport::eventually;
using testsupport::wide;
using web::json::value;

namespace {

using Params = tavrin::Structs::AgentParams;
using Client = tavrin::CommunicatorClient;
using Kind = Client::ReplyKind;

const std::string kThreat = "/notification/threat";
constexpr size_t kReplyLimitInTests = 1 << 20;

// A keep-alive reply with this "assets" array and nothing else to do.
value withAssets(const value& assets) {
    value reply = value::object();
    reply["configuration"] = value::object();
    reply["assets"] = assets;
    reply["commands"] = value::array();
    return reply;
}

// One asset entry {"id", "name": "blacklist", "sig": "x"}.
value blockedEntry(const std::string& id) {
    value entry = value::object();
    entry["id"] = value::string(id);
    entry["name"] = value::string("blacklist");
    entry["sig"] = value::string("x");
    return entry;
}

Reply keepAliveWithAssets(const value& assets) { return Reply::json(withAssets(assets)); }

struct Garbage {
    std::string name;
    // Scripts the garbage on the server (which answers normally otherwise).
    std::function<void(MgmtServer&)> inject;
    LogLevel level;
    std::wstring logged; // part of the client's error line
};

void PrintTo(const Garbage& garbage, std::ostream* out) { *out << garbage.name; }

void keepAliveGets(MgmtServer& server, Reply reply) { server.script(kKeepAliveRoute, std::move(reply)); }

// The next registration (the token goes stale, so the next request registers) gets the reply.
void registrationGets(MgmtServer& server, Reply reply) {
    server.script(kRegisterRoute, std::move(reply));
    server.revokeToken();
}

std::vector<Garbage> table() {
    std::vector<Garbage> rows = {
        {"KeepAliveNotJson", [](MgmtServer& s) { keepAliveGets(s, Reply::text("<html>busy</html>")); },
         LogLevel::Warn, L"has occurred while dispatching notification"},
        {"KeepAliveJsonThatDoesNotParse",
         [](MgmtServer& s) { keepAliveGets(s, Reply::text(R"({"configuration": {"keepAl)", "application/json")); },
         LogLevel::Error, L"got invalid json from MGMT"},
        {"KeepAliveArray", [](MgmtServer& s) { keepAliveGets(s, Reply::json(value::parse("[1,2,3]"))); },
         LogLevel::Error, L"Got invalid json from server"},
        {"KeepAliveHugeNumber",
         [](MgmtServer& s) { keepAliveGets(s, Reply::text("123456789012345678901234567890e300", "application/json")); },
         LogLevel::Error, L"invalid json"},
        {"ConfigurationOfTheWrongTypeAfterAGoodKey",
         [](MgmtServer& s) {
             keepAliveGets(s, Reply::json(value::parse(
                                  R"({"configuration":{"allowUnsignedAssets":true,"crashOnError":true,)"
                                  R"("keepAliveInterval":"soon"},"assets":[],"commands":[]})")));
         },
         LogLevel::Error, L"Got invalid json from server"},
        {"ConfigurationWithAHugeNumberForABoolean",
         [](MgmtServer& s) {
             keepAliveGets(s, Reply::json(value::parse(R"({"configuration":{"allowUnsignedAssets":true,)"
                                                       R"("crashOnError":1e308},"assets":[],"commands":[]})")));
         },
         LogLevel::Error, L"Got invalid json from server"},
        {"ConfigurationNotAnObject",
         [](MgmtServer& s) {
             keepAliveGets(s, Reply::json(value::parse(R"({"configuration":"drop","assets":[],"commands":[]})")));
         },
         LogLevel::Error, L"Got invalid json from server Configuration is not an object"},
        {"AssetEntryOfTheWrongTypes",
         [](MgmtServer& s) {
             keepAliveGets(s, keepAliveWithAssets(value::parse(R"([{"id":1e300,"name":"blacklist","sig":7}])")));
         },
         LogLevel::Error, L"Got invalid json from server"},
        {"SignedAssetThatIsNotAHashList",
         [](MgmtServer& s) {
             s.addAsset("bl-2", "blacklist", "this is not a hash list", false);
             keepAliveGets(s, keepAliveWithAssets(value::array({s.assetEntry("bl-2")})));
         },
         LogLevel::Warn, L"Asset data could not be parsed, keeping the asset held before; id = bl-2"},
        {"AssetWithABadSignature",
         [](MgmtServer& s) {
             s.addAsset("bl-3", "blacklist", mgmtserver::hashListAsset({}), false, std::string("AAAA"));
             keepAliveGets(s, keepAliveWithAssets(value::array({s.assetEntry("bl-3")})));
         },
         LogLevel::Warn, L"Invalid asset signature; id = bl-3"},
        {"RegistrationWithoutToken",
         [](MgmtServer& s) { registrationGets(s, Reply::json(value::parse(R"({"configuration":{}})"))); },
         LogLevel::Error, L"Key not found"},
        {"RegistrationTokenOfTheWrongType",
         [](MgmtServer& s) { registrationGets(s, Reply::json(value::parse(R"({"token":1e999,"configuration":{}})"))); },
         LogLevel::Error, L"invalid json"},
        {"RegistrationNotJson", [](MgmtServer& s) { registrationGets(s, Reply::text("<html>login</html>")); },
         LogLevel::Warn, L"http_exception"},
        {"RegistrationTokenThatBreaksTheHeader",
         [](MgmtServer& s) {
             registrationGets(s, Reply::json(value::parse(R"({"token":"tok\r\nX-Injected: yes","configuration":{}})")));
         },
         LogLevel::Error, L"Unusable token in the registration reply"},
        {"NotificationReplyNotJson", [](MgmtServer& s) { s.script(kThreat, Reply::text("<html>busy</html>")); },
         LogLevel::Warn, L"has occurred while dispatching notification"},
        {"OversizedKeepAliveReply",
         [](MgmtServer& s) {
             value reply = withAssets(value::array());
             reply["padding"] = value::string(std::string(kReplyLimitInTests + 1, 'p'));
             keepAliveGets(s, Reply::json(reply));
         },
         LogLevel::Error, L"Reply too large"},
        {"OversizedChunkedKeepAliveReply",
         [](MgmtServer& s) {
             value reply = withAssets(value::array());
             reply["padding"] = value::string(std::string(kReplyLimitInTests + 1, 'p'));
             Reply chunked = Reply::json(reply);
             chunked.headers.push_back({"Transfer-Encoding", "chunked"});
             keepAliveGets(s, chunked);
         },
         LogLevel::Error, L"Reply too large"},
        {"OversizedAsset",
         [](MgmtServer& s) {
             s.addAsset("bl-4", "blacklist", std::string(kReplyLimitInTests + 1, ' ') + "[]", false);
             keepAliveGets(s, keepAliveWithAssets(value::array({s.assetEntry("bl-4")})));
         },
         LogLevel::Warn, L"HTTP Exception: Reply too large"},
    };
    // Hostile asset identifiers: never a file name in the assets folder, never a path below /assets.
    const std::pair<const char*, std::string> ids[] = {
        {"Parent", "../bl-1"},       {"Dots", ".."},           {"Slash", "a/b"},
        {"Backslash", "a\\b"},       {"Drive", "C:evil"},      {"Control", std::string("bl\x01") + "\n1"},
        {"Empty", ""},               {"VeryLong", std::string(4096, 'a')},
    };
    for (const auto& [name, id] : ids)
        rows.push_back({std::string("HostileAssetId") + name,
                        [id = id](MgmtServer& s) { keepAliveGets(s, keepAliveWithAssets(value::array({blockedEntry(id)}))); },
                        LogLevel::Warn, L"Unusable asset identifier, skipping"});
    return rows;
}

// The files of the configuration folder and the assets folder: name, size and digest of each. The
// temporary file of a save that is under way is not one of them.
std::map<std::string, std::string> storedFiles(const testsupport::AgentMachine& machine) {
    std::map<std::string, std::string> files;
    for (const std::string& folder : {machine.configFile(""), machine.assetsPath()})
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() == ".tmp") continue;
            const std::string bytes = testsupport::readFile(entry.path());
            files[entry.path().filename()] = std::to_string(bytes.size()) + " " + mgmtserver::sha1Hex(bytes);
        }
    return files;
}

class ServerGarbage : public testsupport::CommunicatorTest, public ::testing::WithParamInterface<Garbage> {
protected:
    void SetUp() override {
        CommunicatorTest::SetUp();
        for (Kind kind : {Kind::Json, Kind::Asset}) Client::setMaxReplyBytesForTests(kind, kReplyLimitInTests);
    }
    void TearDown() override {
        CommunicatorTest::TearDown();
        for (Kind kind : {Kind::Json, Kind::Asset})
            Client::setMaxReplyBytesForTests(kind, Client::defaultMaxReplyBytes(kind));
    }

    // Keep-alives answered by the server's own default reply.
    size_t answeredKeepAlives() {
        size_t n = 0;
        for (const auto& request : server->requests(kKeepAliveRoute)) n += request.answeredBy == "default";
        return n;
    }
};

} // namespace

TEST_P(ServerGarbage, IsRefusedWithItsErrorAndChangesNothingStored) {
    const Garbage& garbage = GetParam();
    // A blocked list is held and stored.
    const std::string bytes = mgmtserver::hashListAsset({mgmtserver::sha1Hex("blocked program")});
    const std::string sig = server->addAsset("bl-1", "blacklist", bytes, false);
    ASSERT_EQ(documents->assets.addAsset(tavrin::Asset::create(L"bl-1", L"blacklist", wide(sig),
                                                               std::vector<uint8_t>(bytes.begin(), bytes.end()))),
              tavrin::AssetLoadStatus::Loaded);
    documents->assets.saveAssets(documents->assets.folder());
    make(testsupport::quickOptions(), [](Params& params) {
        params.keepAliveInterval = 1;
        params.communicatorConfig.notificationInitialBackoffMS = 20;
        params.communicatorConfig.notificationMaxIntervalMS = 100;
    });
    startAndSettle();
    // Once the second keep-alive is out, the first reply has been applied and saved.
    ASSERT_GE(server->waitFor(kKeepAliveRoute, 2).size(), 2u);
    const auto stored = storedFiles(*machine);
    value configuration = value::object();
    documents->configuration.read()->toJson(configuration);

    testsupport::LogCapture log;
    garbage.inject(*server);
    auto notification = communicator->sendNotification(wide(kThreat), testsupport::numbered(7));
    ASSERT_TRUE(eventually([&] { return log.count(garbage.level, garbage.logged) > 0; })) << log.dump();
    // The client goes on: two more keep-alives answered as usual after the refusal.
    const size_t answered = answeredKeepAlives();
    ASSERT_TRUE(eventually([&] { return answeredKeepAlives() >= answered + 2; })) << log.dump();
    ASSERT_TRUE(testsupport::finished(notification));
    communicator->stop();

    EXPECT_EQ(storedFiles(*machine), stored);
    value now = value::object();
    documents->configuration.read()->toJson(now);
    EXPECT_EQ(now, configuration);
    EXPECT_EQ(documents->assets.getAsset(L"blacklist")->id(), L"bl-1");
    // The queued notification reached the server once as it was (a garbage answer to it is no answer).
    EXPECT_EQ(notification.get(), value::object());
    size_t delivered = 0;
    for (const auto& request : server->requests(kThreat)) {
        EXPECT_EQ(request.json(), testsupport::numbered(7));
        delivered += request.answeredBy == "default";
    }
    EXPECT_EQ(delivered, 1u);
    // Nothing the server sent became a header of a request.
    for (const auto& request : server->requests()) EXPECT_FALSE(request.header("X-Injected")) << request.target;
    // No path below /assets left the API's folder.
    for (const auto& request : server->requests("/assets/*"))
        EXPECT_EQ(request.route.find(".."), std::string::npos) << request.route;
}

INSTANTIATE_TEST_SUITE_P(Table, ServerGarbage, ::testing::ValuesIn(table()),
                         [](const ::testing::TestParamInfo<Garbage>& info) { return info.param.name; });
