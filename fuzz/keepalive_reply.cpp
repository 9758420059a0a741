// The server's replies to the keep-alive, as the management-server client takes them: a running
// Communicator (its keep-alive thread, its client, the configuration holder and the asset store of
// a machine made by machine_setup) keeps alive against the stand-in management server on
// 127.0.0.1, and the server answers each keep-alive with one input as its body (status 200,
// "application/json"). The client reads the reply, applies and saves its "configuration",
// synchronises its "assets" (downloading them from the server, which holds two lists signed with
// the harness's key, FuzzAssetKey.h, one asset with a bad signature, and answers 404 for any other
// id) and hands its "commands" to a command handler that builds each one with the command factory
// (nothing is carried out) and posts the result. A keep-alive costs no wait: one keep-alive second
// is 0 ms. An input is done when the next keep-alive arrives; one that never comes is a hang.
//
// Between inputs the configuration goes back to its defaults; the assets the store took stay.
//
// Checks after each input: the installation's part of the configuration is what it was; a reply
// that is no JSON object, or lacks "configuration" or "assets", leaves the configuration or the held
// assets as they were; the store
// holds only assets the server signed, and its folder loads into a fresh store with the same ones;
// each command with a usable identifier got exactly one result, posted in order to a path segment
// that decodes to that identifier, with the status "status.ok" or "status.error".
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "Communicator/CommandsFactory.h"
#include "Communicator/Communicator.h"
#include "Communicator/testsupport/CommunicatorTesting.h"
#include "config/AssetManager.h"
#include "config/RSAPublicKey.h"
#include "port/strings/Strings.h"
#include "support/FuzzAssetKey.h"
#include "support/FuzzCheck.h"
#include "tools/mgmt-server/MgmtServer.h"
#include "tools/mgmt-server/Signing.h"

namespace {

using mgmtserver::Reply;
using web::json::value;

const std::vector<uint8_t> kPublicKey(std::begin(fuzzsupport::kFuzzAssetPublicKey),
                                      std::end(fuzzsupport::kFuzzAssetPublicKey));
const std::vector<uint8_t> kPrivateKey(std::begin(fuzzsupport::kFuzzAssetPrivateKey),
                                       std::end(fuzzsupport::kFuzzAssetPrivateKey));

// Hands one input to the keep-alive the server holds, and tells when the next one arrived.
class Exchange {
public:
    // On the server's connection thread: one keep-alive waits here for its reply.
    Reply answer() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return reply_.has_value() || closing_; });
        if (closing_) return Reply::withStatus(503);
        Reply reply;
        reply.body = std::move(*reply_);
        reply_.reset();
        return reply;
    }
    // The fuzzing thread: waits for a waiting keep-alive, gives it the body, and waits until the
    // keep-alive after it arrives (the client is then done with the reply).
    void exchange(std::string body) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return arrived_ > answered_; });
        reply_ = std::move(body);
        ++answered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return arrived_ > answered_; });
    }
    void waitForFirst() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return arrived_ > 0; });
    }
    // Every keep-alive from now on is answered 503 at once.
    void close() {
        std::lock_guard lock(mutex_);
        closing_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> reply_;
    uint64_t arrived_ = 0;
    uint64_t answered_ = 0;
    bool closing_ = false;
};

// Builds each command as the agent's handler would and carries nothing out; remembers the
// identifiers it answered.
class FactoryHandler : public tavrin::CommunicatorCommandHandler {
public:
    tavrin::CommandResult handle(const value& command, pplx::cancellation_token) override {
        std::wstring id;
        if (command.is_object() && command.has_field("id") && command.at("id").is_string())
            id = utf8ToUtf16(command.at("id").as_string());
        answered.push_back(id);
        try {
            const auto made = tavrin::CommandsFactory::createCommand(command);
            return made.first ? tavrin::CommandResult::success(id) : tavrin::CommandResult::invalid(id);
        } catch (const std::exception& e) {
            return tavrin::CommandResult::failure(id, utf8ToUtf16(e.what()));
        }
    }
    std::vector<std::wstring> answered; // keep-alive thread; read between inputs
};

mgmtserver::ServerOptions serverOptions() {
    mgmtserver::ServerOptions options;
    options.signingKey = kPrivateKey;
    options.keepRecords = 4096;
    return options;
}

tavrin::Communicator::Options communicatorOptions() {
    tavrin::Communicator::Options options;
    options.registrationInterval = std::chrono::milliseconds(10);
    options.keepAliveSecond = std::chrono::milliseconds(0);
    options.listProcesses = [] { return value::array(); };
    return options;
}

// The configuration as JSON text, without the checksum of the network sent last (each keep-alive
// exchanges it).
std::string configurationText(tavrin::AgentParamsHolder& holder) {
    value json = value::object();
    holder.read()->toJson(json);
    if (json.has_field("networkInfoCrc")) json.erase("networkInfoCrc");
    return json.serialize();
}

std::string installationText(tavrin::AgentParamsHolder& holder) {
    value json = value::object();
    holder.read()->installationConfig.toJson(json);
    return json.serialize();
}

struct World {
    testsupport::AgentMachine machine;
    mgmtserver::MgmtServer server{serverOptions()};
    tavrin::AgentParamsHolder configuration;
    tavrin::AssetManager assets{tavrin::crypto::RSAPublicKey(kPublicKey), testsupport::AgentMachine::assetsFolder()};
    Exchange exchange;
    FactoryHandler handler;
    std::set<std::wstring> signatures; // every signature the server made
    std::string installation;
    std::unique_ptr<tavrin::Communicator> communicator;

    World() {
        for (const auto& [id, name, digests] :
             {std::tuple<const char*, const char*, std::vector<std::string>>{
                  "bl-1", "blacklist", {mgmtserver::sha1Hex("blocked.exe"), mgmtserver::sha1Hex("other.exe")}},
              {"wl-1", "whitelist", {mgmtserver::sha1Hex("allowed.exe")}}})
            signatures.insert(utf8ToUtf16(server.addAsset(id, name, mgmtserver::hashListAsset(digests))));
        server.addAsset("bl-bad", "blacklist", mgmtserver::hashListAsset({mgmtserver::sha1Hex("x")}), true,
                        std::string("c2lnbmF0dXJl"));
        server.setHandler([this](const mgmtserver::RecordedRequest& request) -> std::optional<Reply> {
            if (request.route == mgmtserver::kKeepAliveRoute) return exchange.answer();
            return std::nullopt;
        });
        resetConfiguration();
        installation = installationText(configuration);
        communicator = std::make_unique<tavrin::Communicator>(
            testsupport::wide(server.url()), L"", configuration.read()->communicatorConfig, configuration, assets,
            testsupport::kAgentUid, communicatorOptions());
        communicator->setCommandHandlerBinding(tavrin::Communicator::makeCommandHandlerBinding(&handler));
        communicator->start();
        exchange.waitForFirst();
    }
    ~World() {
        exchange.close();
        communicator.reset();
        server.stop();
    }

    void resetConfiguration() {
        auto params = configuration.write();
        params->setDefaults();
        params->save();
    }
};

World& world() {
    static World w;
    return w;
}

std::wstring heldSignature(tavrin::AssetManager& store, const wchar_t* name) {
    try {
        return store.getAsset(name)->sig();
    } catch (const tavrin::AssetNotFoundError&) {
        return L"(none)";
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    // The keep-alive thread waits at the server for its reply: nothing of the client runs now.
    w.resetConfiguration();
    w.server.clearRecords();
    w.handler.answered.clear();

    const std::string configurationBefore = configurationText(w.configuration);
    const std::wstring listsBefore = heldSignature(w.assets, L"blacklist") + L"|" + heldSignature(w.assets, L"whitelist");

    const std::string body(reinterpret_cast<const char*>(data), size);
    w.exchange.exchange(body);

    FUZZ_CHECK(installationText(w.configuration) == w.installation);
    // A reply that is no JSON object, or has no "configuration" or no "assets", changes nothing of
    // what they would change.
    value reply;
    try {
        reply = value::parse(body);
    } catch (const web::json::json_exception&) {
    } catch (const std::range_error&) {
    }
    if (!reply.is_object() || !reply.has_field("configuration"))
        FUZZ_CHECK(configurationText(w.configuration) == configurationBefore);
    if (!reply.is_object() || !reply.has_field("assets"))
        FUZZ_CHECK(heldSignature(w.assets, L"blacklist") + L"|" + heldSignature(w.assets, L"whitelist") == listsBefore);

    tavrin::AssetManager stored{tavrin::crypto::RSAPublicKey(kPublicKey), testsupport::AgentMachine::assetsFolder()};
    stored.loadAssets(stored.folder());
    for (const wchar_t* name : {L"blacklist", L"whitelist"}) {
        const std::wstring held = heldSignature(w.assets, name);
        FUZZ_CHECK(held == L"(none)" || w.signatures.count(held) == 1);
        FUZZ_CHECK(heldSignature(stored, name) == held);
    }

    std::vector<std::wstring> expected;
    for (const std::wstring& id : w.handler.answered)
        if (!id.empty() && id != L"." && id != L"..") expected.push_back(id);
    const std::vector<mgmtserver::CommandResultRecord> posted = w.server.commandResults();
    FUZZ_CHECK(posted.size() == expected.size());
    for (size_t i = 0; i < posted.size(); ++i) {
        FUZZ_CHECK(posted[i].rawSegment.find('/') == std::string::npos);
        FUZZ_CHECK(posted[i].id == utf16ToUtf8(expected[i]));
        FUZZ_CHECK(posted[i].body.is_object() && posted[i].body.has_field("status"));
        const value& status = posted[i].body.at("status");
        FUZZ_CHECK(status.is_string() && (status.as_string() == "status.ok" || status.as_string() == "status.error"));
    }
    return 0;
}
