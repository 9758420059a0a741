// The keep-alive thread against the stand-in server: intervals, process lists, network information,
// configuration, asset synchronisation and commands.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "Communicator/NetworkInfo.h"
#include "config/Asset.h"
#include "port/documents/PersistentJson.h"
#include "Communicator/testsupport/CommunicatorFixture.h"
#include "platform/testsupport/Eventually.h"
#include "tools/mgmt-server/Signing.h"

using testsupport::narrow;
using testsupport::eventually;
using testsupport::wide;
using mgmtserver::kKeepAliveRoute;
using mgmtserver::RecordedRequest;
using mgmtserver::Reply;
using tavrin::LogLevel;
using web::json::value;

namespace {

using Params = tavrin::Structs::AgentParams;

// Returns a configurer that `make` applies to the agent parameters. It sets both the keep-alive
// interval and the process-list rate. The rate defaults to 10, so tests that only care about
// timing still start from a known rate.
std::function<void(Params&)> interval(uint32_t seconds, uint32_t processListRate = 10) {
    return [=](Params& params) {
        params.keepAliveInterval = seconds;
        params.processListRate = processListRate;
    };
}

// Starts from the quick options and replaces only the length of one keep-alive "second". For
// example, a unit of 20 ms with an interval of 6 means at least 120 ms between keep-alives.
tavrin::Communicator::Options unit(std::chrono::milliseconds second) {
    auto options = testsupport::quickOptions();
    options.keepAliveSecond = second;
    return options;
}

// True only when `running_processes` is present and equal to the fake list. The empty array sent
// when neither flag is set therefore counts as carrying no processes.
bool carriesProcesses(const RecordedRequest& keepAlive) {
    const value data = keepAlive.json().at("data");
    return data.has_field("running_processes") && data.at("running_processes") == testsupport::fakeProcesses();
}

// Checks presence only. The content of `network_information` is inspected separately where an
// address matters.
bool carriesNetwork(const RecordedRequest& keepAlive) {
    return keepAlive.json().at("data").has_field("network_information");
}

// Records the commands it is given and answers by their name.
class RecordingHandler : public tavrin::CommunicatorCommandHandler {
public:
    // The id is converted to text before anything is recorded. A command whose id is not a JSON
    // string throws there and never appears in `handled()`. The name then picks the result:
    // "fail", "unknown.kind" and "later" give failure, invalid and deferred, and anything else
    // gives success.
    tavrin::CommandResult handle(const value& command, pplx::cancellation_token) override {
        const std::wstring id = wide(command.at("id").as_string());
        const std::string name = command.at("name").as_string();
        {
            std::lock_guard guard(mutex);
            seen.push_back(narrow(id));
        }
        if (name == "fail") return tavrin::CommandResult::failure(id, L"Not supported");
        if (name == "unknown.kind") return tavrin::CommandResult::invalid(id);
        if (name == "later") return tavrin::CommandResult::deferred(id);
        return tavrin::CommandResult::success(id);
    }
    // Returns a copy taken under the lock, so the test thread can read while the keep-alive thread
    // is still appending.
    std::vector<std::string> handled() {
        std::lock_guard guard(mutex);
        return seen;
    }

private:
    // Guards `seen`, which `handle` fills from the keep-alive thread.
    std::mutex mutex;
    // Ids in the order the handler received them, including deferred and failed commands.
    std::vector<std::string> seen;
};

class KeepAlive : public testsupport::CommunicatorTest {
protected:
    // Waits for `count` keep-alives and returns them.
    std::vector<RecordedRequest> keepAlives(size_t count) {
        // `waitFor` returns whatever arrived even when there are fewer than `count`. EXPECT_GE
        // only records the failure, so callers that index the result must assert the size
        // themselves.
        auto found = server->waitFor(kKeepAliveRoute, count);
        EXPECT_GE(found.size(), count);
        return found;
    }
};

} // namespace

// Runs three communicators one after another with a unit of 50 ms. An interval of 0 is clamped to
// 1 through std::max, so configured 0, 1 and 3 expect gaps of at least 50, 50 and 150 ms. Each
// round resets the communicator and clears the records first so keep-alives from the previous
// round are not counted.
TEST_F(KeepAlive, IntervalsOfZeroAndOneAreOneSecond) {
    const std::chrono::milliseconds second(50);
    for (uint32_t configured : {0u, 1u, 3u}) {
        SCOPED_TRACE(configured);
        communicator.reset();
        server->clearRecords();
        make(unit(second), interval(configured));
        communicator->start();
        const auto found = keepAlives(4);
        ASSERT_GE(found.size(), 4u);
        // Compares each keep-alive with the one before it, using the recorded arrival times.
        for (size_t i = 1; i < 4; ++i)
            EXPECT_GE(found[i].time - found[i - 1].time, second * std::max(configured, 1u));
    }
}

// The interval starts at 1 unit of 20 ms and is then raised to 6 while the thread runs. Gaps are
// measured only among keep-alives that arrive after the adjustment has been logged.
TEST_F(KeepAlive, AChangedIntervalAppliesFromTheNextWait) {
    const std::chrono::milliseconds second(20);
    make(unit(second), interval(1));
    testsupport::LogCapture log;
    communicator->start();
    keepAlives(2);
    // Changes the interval under the documents' exclusive access. The keep-alive thread is
    // expected to notice this and log the adjustment exactly once.
    documents->configure([](Params& params) { params.keepAliveInterval = 6; });
    ASSERT_TRUE(eventually([&] { return log.count(LogLevel::Trace, L"Keep-alive interval changed. Adjusting...") == 1; }))
        << log.dump();
    // Keep-alives already recorded may have been waiting on the old interval. Only the gaps from
    // this point on must be at least 6 units, i.e. 120 ms.
    const size_t before = server->requests(kKeepAliveRoute).size();
    const auto found = keepAlives(before + 3);
    for (size_t i = before + 1; i < found.size(); ++i) EXPECT_GE(found[i].time - found[i - 1].time, second * 6);
    // An exclusive access that changes nothing adjusts nothing.
    documents->configure([](Params&) {});
    // Waits for one more keep-alive after an access that changed nothing. The adjustment message
    // must still have been logged only once.
    keepAlives(found.size() + 1);
    EXPECT_EQ(log.count(LogLevel::Trace, L"Keep-alive interval changed. Adjusting..."), 1u);
}

// Uses a process-list rate of 3, and the fourth keep-alive is answered with 503.
TEST_F(KeepAlive, ProcessesGoWithEveryNthAnsweredKeepAlive) {
    std::atomic<int> seen{0};
    // The fourth keep-alive gets 503: it is not answered, and the count does not move.
    server->setHandler([&](const RecordedRequest& request) -> std::optional<Reply> {
        // `seen` counts keep-alive requests as they arrive at the server, so exactly the fourth
        // one gets the 503.
        if (request.route == kKeepAliveRoute && ++seen == 4) return Reply::withStatus(503);
        return std::nullopt;
    });
    make(testsupport::quickOptions(), interval(1, 3));
    communicator->start();
    const auto found = keepAlives(9);
    ASSERT_GE(found.size(), 9u);
    // Trace of the expected pattern. Keep-alives 1 to 3 are answered (T F F), and the 4th is due
    // to carry processes (T) but fails. Because it was not answered, the 5th carries them again
    // (T). Counting restarts from there: 6 F, 7 F, 8 T, 9 F.
    const bool expected[] = {true, false, false, true, true, false, false, true, false};
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(carriesProcesses(found[i]), expected[i]) << "keep-alive " << i + 1;
    // The fourth keep-alive still carried processes even though the server refused it.
    EXPECT_EQ(found[3].status, 503);
}

// A rate of 0 is expected to attach the process list to every keep-alive rather than never.
TEST_F(KeepAlive, AProcessListRateOfZeroSendsProcessesEveryTime) {
    make(testsupport::quickOptions(), interval(1, 0));
    communicator->start();
    const auto found = keepAlives(5);
    for (const auto& keepAlive : found) EXPECT_TRUE(carriesProcesses(keepAlive));
}

// Network information is expected on the first keep-alive and again on the first one after the
// machine's network changes.
TEST_F(KeepAlive, NetworkInformationGoesFirstAndAfterEveryChange) {
    make(testsupport::quickOptions(), interval(1));
    communicator->start();
    auto found = keepAlives(3);
    EXPECT_TRUE(carriesNetwork(found[0]));
    // The first keep-alive must carry the address the fixture's machine starts with.
    EXPECT_NE(found[0].json().at("data").at("network_information").serialize().find("10.0.0.5"), std::string::npos);
    for (size_t i = 1; i < found.size(); ++i) EXPECT_FALSE(carriesNetwork(found[i])) << i;
    // Without processes and network information, an empty process list.
    EXPECT_EQ(found[1].json().at("data").serialize(), R"({"running_processes":[]})");

    // Changes the machine's network; the next keep-alive should report 10.0.0.6.
    machine->setNetwork("10.0.0.6/24");
    // Scans every recorded request, because the keep-alive carrying the new address may already be
    // among them.
    ASSERT_TRUE(server->waitUntil([](const std::vector<RecordedRequest>& requests) {
        for (const auto& request : requests)
            if (request.route == kKeepAliveRoute && carriesNetwork(request) &&
                request.json().at("data").at("network_information").serialize().find("10.0.0.6") != std::string::npos)
                return true;
        return false;
    }));
    const size_t changedAt = server->requests(kKeepAliveRoute).size();
    // Two more keep-alives show that the new network is not repeated after it has been sent once.
    found = keepAlives(changedAt + 2);
    communicator->stop();
    // Once per change.
    size_t carrying = 0;
    // Each bool adds 0 or 1. The expected total of 2 is the first keep-alive plus the one after
    // the change.
    for (const auto& keepAlive : found) carrying += carriesNetwork(keepAlive);
    EXPECT_EQ(carrying, 2u);
    // The checksum of the network sent last is kept in the configuration.
    auto params = documents->configuration.read();
    // `NetworkInfo()` here reflects the changed network, so the stored checksum must belong to the
    // network sent last.
    EXPECT_EQ(params->readNetworkInfoCrc(), tavrin::NetworkInfo().crc());
}

// The queued reply is `{}`, with no `commands` key. The pass is expected to end and register again
// only after 5 units of 20 ms.
TEST_F(KeepAlive, AReplyWithoutCommandsEndsThePassAndRegistersAfterTheInterval) {
    const std::chrono::milliseconds second(20);
    server->queueKeepAliveReply(value::object());
    testsupport::LogCapture log;
    make(unit(second), interval(5));
    communicator->start();
    // Two registrations: the initial one and the one after the pass ended.
    const auto registrations = server->waitFor(mgmtserver::kRegisterRoute, 2);
    ASSERT_EQ(registrations.size(), 2u);
    const auto found = keepAlives(2);
    // register, keep-alive ({}), then the next registration one interval later.
    EXPECT_LT(found[0].seq, registrations[1].seq);
    // The second registration waits a full interval, at least 100 ms after that keep-alive.
    EXPECT_GE(registrations[1].time - found[0].time, second * 5);
    // The keep-alive after re-registering uses the token from the new registration rather than the
    // first one.
    EXPECT_EQ(found[1].header("AuthenticationToken"), "tok-2");
    // The missing key is expected in two "invalid json" errors but in only one exception that ends
    // the thread's pass.
    EXPECT_EQ(log.count(LogLevel::Error, L"Got invalid json from server Key not found"), 2u) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Error, L"Exception thrown in keepAliveThread: Key not found"), 1u) << log.dump();
}

// The server's configuration is applied and saved, but its `installationConfig` must be ignored.
TEST_F(KeepAlive, ServerConfigurationIsAppliedAndSavedExceptTheInstallation) {
    server->setConfiguration(value::parse(
        R"({"processListRate":7,"softwareInventoryInterval":99,"installationConfig":{"baseDir":"C:\\Elsewhere\\"}})"));
    testsupport::LogCapture log;
    make(testsupport::quickOptions(), interval(1));
    communicator->start();
    keepAlives(2);
    communicator->stop();
    {
        auto params = documents->configuration.read();
        EXPECT_EQ(params->processListRate, 7u);
        EXPECT_EQ(params->softwareInventoryInterval, 99u);
        // The base directory keeps its local value despite the server's "C:\Elsewhere\".
        EXPECT_EQ(params->installationConfig.baseDir.text(), L"%ProgramData%\\Tavrin\\");
    }
    // Reads the saved file back through `PersistentJson`'s decoding, so the check covers what was
    // written to disk and not just memory.
    const value saved = value::parse(narrow(
        tavrin::PersistentJson::decodeDocument(testsupport::readFile(machine->configFile("config.json")))));
    EXPECT_EQ(saved.at("processListRate").as_integer(), 7);
    EXPECT_EQ(saved.at("softwareInventoryInterval").as_integer(), 99);
    EXPECT_EQ(saved.at("installationConfig").at("baseDir").as_string(), "%ProgramData%\\Tavrin\\");
    // The registration reply and the first keep-alive reply, at least (the second keep-alive's reply
    // may be cut off by the stop).
    EXPECT_GE(log.count(LogLevel::Warn, L"Ignoring installationConfig from server"), 2u) << log.dump();
}

// Numbers out of their range in the server's configuration are refused, each with a WARN, and
// the value before stays (in memory and in the file); the other keys of the configuration are
// taken, and the keep-alives keep their pace.
TEST_F(KeepAlive, ServerNumbersOutOfRangeAreRefusedAndTheOthersTaken) {
    // An interval of -1 and a software inventory interval of 0 are out of range, while a rate of 7
    // is valid.
    server->setConfiguration(
        value::parse(R"({"keepAliveInterval":-1,"softwareInventoryInterval":0,"processListRate":7})"));
    testsupport::LogCapture log;
    const std::chrono::milliseconds second(20);
    make(unit(second), interval(2));
    // Four keep-alives prove the pace is kept. Stored unchecked, -1 would become 4294967295
    // seconds, as the comment below notes.
    communicator->start();
    // A wrapped interval (4294967295 s) would silence the agent after the first keep-alive.
    keepAlives(4);
    communicator->stop();
    {
        auto params = documents->configuration.read();
        // 2 is the value set locally through `interval(2)`, and 3600 is the software inventory
        // interval in place before the reply.
        EXPECT_EQ(params->keepAliveInterval, 2u);
        EXPECT_EQ(params->softwareInventoryInterval, 3600u);
        EXPECT_EQ(params->readProcessListRate(), 7u);
    }
    const value saved = value::parse(narrow(
        tavrin::PersistentJson::decodeDocument(testsupport::readFile(machine->configFile("config.json")))));
    EXPECT_EQ(saved.at("keepAliveInterval").as_integer(), 2);
    EXPECT_EQ(saved.at("softwareInventoryInterval").as_integer(), 3600);
    EXPECT_GE(log.count(LogLevel::Warn, L"Configuration value out of range, refused: keepAliveInterval = -1"), 1u)
        << log.dump();
    EXPECT_GE(log.count(LogLevel::Warn, L"Configuration value out of range, refused: softwareInventoryInterval = 0"), 1u)
        << log.dump();
}

// The server sends its configuration with every keep-alive: a value it keeps refusing is logged
// the first time only, per key; a new refused value is logged again, once.
TEST_F(KeepAlive, AServerValueOutOfRangeIsLoggedOnceNotWithEveryKeepAlive) {
    // The server repeats two refused values on every keep-alive.
    server->setConfiguration(value::parse(R"({"keepAliveInterval":-1,"processListRate":-1})"));
    testsupport::LogCapture log;
    make(unit(std::chrono::milliseconds(20)), interval(1));
    communicator->start();
    const auto refused = [&](const wchar_t* what) {
        return log.count(LogLevel::Warn, std::wstring(L"Configuration value out of range, refused: ") + what);
    };
    // `seen` keeps the running count, so each following wait asks for five more keep-alives.
    size_t seen = keepAlives(5).size();
    EXPECT_EQ(refused(L"keepAliveInterval = -1"), 1u) << log.dump();
    EXPECT_EQ(refused(L"processListRate = -1"), 1u) << log.dump();

    // A new refused interval (-2) must produce one more warning.
    server->setConfiguration(value::parse(R"({"keepAliveInterval":-2,"processListRate":-1})"));
    seen = keepAlives(seen + 5).size();
    // Returning to -1, which was already refused earlier, is expected to add no warning.
    server->setConfiguration(value::parse(R"({"keepAliveInterval":-1,"processListRate":-1})"));
    keepAlives(seen + 5);
    communicator->stop();
    EXPECT_EQ(refused(L"keepAliveInterval = -2"), 1u) << log.dump();
    EXPECT_EQ(refused(L"keepAliveInterval = -1"), 1u) << log.dump();
    EXPECT_EQ(refused(L"processListRate = -1"), 1u) << log.dump();
    // Three refusal warnings in all: interval -1, interval -2 and rate -1.
    EXPECT_EQ(refused(L""), 3u) << log.dump();
    // Through all of this the interval stays at the local value of 1.
    EXPECT_EQ(documents->configuration.read()->keepAliveInterval, 1u);
}

// "eventsPerSystemTrace" 0 from the server is taken: every system trace then carries one graph.
TEST_F(KeepAlive, AServersEventsPerSystemTraceOfZeroIsTaken) {
    // Zero is within range for this key, so it is taken rather than refused.
    server->setConfiguration(value::parse(R"({"communicatorConfig":{"eventsPerSystemTrace":0}})"));
    testsupport::LogCapture log;
    make(unit(std::chrono::milliseconds(20)), interval(1));
    communicator->start();
    keepAlives(2);
    EXPECT_EQ(documents->configuration.read()->readEventsPerSystemTrace(), 0u);
    std::vector<value> graphs;
    // Queues three graphs, each made of two items and a `graphEnd` marker.
    for (int g = 0; g < 3; ++g) {
        value item = value::object();
        item["_type"] = value::string("process");
        item["seq"] = value::number(g);
        value marker = value::object();
        marker["_type"] = value::string("graphEnd");
        // The marker closes the graph, and with 0 events per trace each graph is expected to go
        // out as its own trace.
        communicator->queueOsEvents({item, item, marker});
    }
    const auto traces = server->waitFor("/notification/system-trace", 3);
    ASSERT_EQ(traces.size(), 3u) << log.dump();
    for (size_t i = 0; i < traces.size(); ++i) {
        const value events = traces[i].json().at("data").at("events");
        // Each trace holds the graph's two items but not its marker. The first item's `seq`
        // matches the trace's index, so the traces keep their order.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events.at(0).at("seq").as_integer(), static_cast<int>(i));
    }
    EXPECT_EQ(log.count(LogLevel::Warn, L"Configuration value out of range"), 0u) << log.dump();
}

// A reply sent in chunks (no length up front) is read whole and taken as any other.
TEST_F(KeepAlive, AReplyInChunksIsReadWholeAndApplied) {
    // The reply sets a process-list rate of 7 and carries empty assets and commands.
    value reply = value::object();
    reply["configuration"] = value::parse(R"({"processListRate":7})");
    reply["assets"] = value::array();
    reply["commands"] = value::array();
    // Longer than one chunk of the server's.
    reply["padding"] = value::string(std::string(200 * 1024, 'p'));
    Reply chunked = Reply::json(reply);
    // The added header makes the server send the body without a length, in chunks.
    chunked.headers.push_back({"Transfer-Encoding", "chunked"});
    // Only the first keep-alive gets this scripted reply.
    server->script(kKeepAliveRoute, chunked);
    testsupport::LogCapture log;
    make(testsupport::quickOptions(), interval(1));
    communicator->start();
    keepAlives(2);
    communicator->stop();
    // A rate of 7 shows the whole body was parsed, not just its first chunk.
    EXPECT_EQ(documents->configuration.read()->processListRate, 7u) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Error, L"invalid json"), 0u) << log.dump();
}

// Every reply is saved: a change that another program (the control tool) wrote to the file since
// the last save is read first and kept, not overwritten by the agent's older values.
TEST_F(KeepAlive, AFileWrittenByAnotherProgramIsReadBeforeTheServersConfigurationIsSaved) {
    // The server sends a process-list rate of 7 with every reply.
    server->setConfiguration(value::parse(R"({"processListRate":7})"));
    make(testsupport::quickOptions(), interval(1));
    communicator->start();
    keepAlives(2);
    const std::string file = machine->configFile("config.json");
    {
        // Another program's document, saved as the control tool saves it (under the file's lock).
        tavrin::Structs::AgentParams other;
        // Loads the current file, changes one key and saves it, all outside the communicator.
        other.load();
        other.softwareInventoryInterval = 4321;
        other.save();
    }
    // Waits for two more replies, so at least one save happens after the outside write.
    const size_t before = server->requests(kKeepAliveRoute).size();
    keepAlives(before + 2);
    communicator->stop();
    {
        auto params = documents->configuration.read();
        // The outside value survives the agent's saves, and the server's value is still applied.
        EXPECT_EQ(params->softwareInventoryInterval, 4321u);
        EXPECT_EQ(params->processListRate, 7u);
    }
    const value saved = value::parse(narrow(tavrin::PersistentJson::decodeDocument(testsupport::readFile(file))));
    EXPECT_EQ(saved.at("softwareInventoryInterval").as_integer(), 4321);
    EXPECT_EQ(saved.at("processListRate").as_integer(), 7);
}

// A string interval is the wrong type, yet the command in the same reply must still be handled.
TEST_F(KeepAlive, AConfigurationOfTheWrongTypeIsLoggedAndTheRestOfTheReplyIsTaken) {
    RecordingHandler handler;
    value reply = value::parse(R"({"configuration":{"keepAliveInterval":"soon"},"assets":[],"commands":[]})");
    // Puts one command, c1, into the reply's `commands` array.
    reply["commands"][0] = mgmtserver::MgmtServer::command("c1", "first");
    server->queueKeepAliveReply(reply);
    testsupport::LogCapture log;
    make(testsupport::quickOptions(), interval(1));
    communicator->setCommandHandlerBinding(tavrin::Communicator::makeCommandHandlerBinding(&handler));
    communicator->start();
    // The result post for c1 shows the pass went on after the bad configuration.
    ASSERT_EQ(server->waitFor("/commands/*", 1).size(), 1u);
    EXPECT_EQ(handler.handled(), std::vector<std::string>{"c1"});
    // A single "invalid json" error, and none escapes as an exception of the thread.
    EXPECT_EQ(log.count(LogLevel::Error, L"Got invalid json from server "), 1u) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Error, L"Exception thrown in keepAliveThread"), 0u) << log.dump();
}

// One blacklist asset on the server; its listener checks the id and counts calls.
TEST_F(KeepAlive, AssetsAreDownloadedOnceHeldSavedAndHandedToTheirListenersTwice) {
    const std::string bytes = mgmtserver::hashListAsset({mgmtserver::sha1Hex("blocked program")});
    // `addAsset` returns the signature, which the test later compares with what the agent holds.
    const std::string sig = server->addAsset("bl-1", "blacklist", bytes);
    std::atomic<int> calls{0};
    documents->assets.addListener(L"blacklist", [&](const tavrin::Asset* asset) {
        EXPECT_EQ(asset->id(), L"bl-1");
        ++calls;
    });
    make(testsupport::quickOptions(), interval(1));
    communicator->start();
    ASSERT_EQ(server->waitFor("/assets/*", 1).size(), 1u);
    // Counts keep-alives after the download, then waits for three more that announce the same
    // asset.
    const size_t afterDownload = server->requests(kKeepAliveRoute).size();
    keepAlives(afterDownload + 3);
    communicator->stop();

    // The same signature later: no second download.
    EXPECT_EQ(server->requests("/assets/*").size(), 1u);
    // Only this asset's route was requested, once.
    EXPECT_EQ(server->requests("/assets/*")[0].route, "/assets/bl-1");
    // The test expects exactly two listener calls despite the repeated announcements.
    EXPECT_EQ(calls, 2);
    auto held = documents->assets.getAsset(L"blacklist");
    EXPECT_EQ(held->id(), L"bl-1");
    EXPECT_EQ(narrow(held->sig()), sig);
    // The asset's bytes are written under its id with the ".asset" suffix.
    EXPECT_EQ(testsupport::readFile(machine->assetsPath("bl-1.asset")), bytes);
    // The assets index is plain JSON, keyed by kind, holding the id and signature.
    const value list = value::parse(testsupport::readFile(machine->assetsPath("assets")));
    EXPECT_EQ(list.at("blacklist").at("id").as_string(), "bl-1");
    EXPECT_EQ(list.at("blacklist").at("sig").as_string(), sig);
}

// One reply lists six assets; only wl-1 is expected to be usable.
TEST_F(KeepAlive, AssetSynchronisationSkipsWhatItCannotUse) {
    const std::string goodBytes = mgmtserver::hashListAsset({mgmtserver::sha1Hex("allowed program")});
    server->addAsset("wl-1", "whitelist", goodBytes, false);
    // The explicit "AAAA" replaces the real signature, so verification fails after download.
    server->addAsset("bl-bad", "blacklist", mgmtserver::hashListAsset({}), false, std::string("AAAA"));
    // "greylist" has no listener, so it is not a recognised kind.
    server->addAsset("g-1", "greylist", "[]", false);
    std::atomic<int> whitelistCalls{0}, blacklistCalls{0};
    documents->assets.addListener(L"whitelist", [&](const tavrin::Asset*) { ++whitelistCalls; });
    documents->assets.addListener(L"blacklist", [&](const tavrin::Asset*) { ++blacklistCalls; });

    // Order matters: the skips must not stop the loop before wl-1 at the end.
    value assets = value::array();
    assets[0] = value::parse(R"({"id":5,"name":"blacklist","sig":"x"})");        // malformed
    assets[1] = server->assetEntry("g-1");                                      // no such kind
    assets[2] = value::parse(R"({"id":"wl-404","name":"whitelist","sig":"x"})"); // not on the server
    assets[3] = server->assetEntry("bl-bad");                                   // bad signature
    assets[4] = value::parse(R"({"id":"../x","name":"blacklist","sig":"x"})");  // unusable identifier
    assets[5] = server->assetEntry("wl-1");
    value reply = value::object();
    reply["configuration"] = value::object();
    reply["assets"] = assets;
    reply["commands"] = value::array();
    server->queueKeepAliveReply(reply);

    testsupport::LogCapture log;
    make(testsupport::quickOptions(), interval(1));
    communicator->start();
    keepAlives(3);
    communicator->stop();

    std::vector<std::string> downloads;
    for (const auto& request : server->requests("/assets/*")) downloads.push_back(request.route);
    // Only three downloads happen: the malformed entry, the unknown kind and the unusable
    // identifier are skipped before any request. wl-404 is requested but fails, and bl-bad is
    // downloaded and then refused.
    EXPECT_EQ(downloads, (std::vector<std::string>{"/assets/wl-404", "/assets/bl-bad", "/assets/wl-1"}));
    EXPECT_EQ(log.count(LogLevel::Error, L"Got invalid json from server "), 1u) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Trace, L"Unknown/Unrecognized asset; id = g-1, name = greylist. Skipping..."), 1u);
    EXPECT_EQ(log.count(LogLevel::Warn, L"HTTP Exception: Not Found"), 1u) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Warn, L"Invalid asset signature; id = bl-bad, name = blacklist"), 1u);
    EXPECT_EQ(log.count(LogLevel::Warn, L"Unusable asset identifier, skipping; id = ../x, name = blacklist"), 1u);
    // Two whitelist calls, like the two blacklist calls in the test before.
    EXPECT_EQ(whitelistCalls, 2);
    EXPECT_EQ(blacklistCalls, 0);
    EXPECT_EQ(documents->assets.getAsset(L"whitelist")->id(), L"wl-1");
    // The refused blacklist leaves nothing held, so lookup throws.
    EXPECT_THROW(documents->assets.getAsset(L"blacklist"), tavrin::AssetNotFoundError);
    const value list = value::parse(testsupport::readFile(machine->assetsPath("assets")));
    // The index keeps only the asset that was accepted.
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list.at("whitelist").at("id").as_string(), "wl-1");
}

// Nine commands, including ids that are no usable path segment ("", ".", "..") and one that needs
// encoding ("a/b?c").
TEST_F(KeepAlive, CommandsAreAnsweredInOrderEachInOneEncodedSegment) {
    RecordingHandler handler;
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"c1", "first"}, {"a/b?c", "second"}, {"c3", "unknown.kind"}, {"c4", "fail"},
             {"", "x"}, {".", "x"}, {"..", "x"}, {"c8", "later"}, {"c9", "last"}})
        server->queueCommand(mgmtserver::MgmtServer::command(id, name));
    testsupport::LogCapture log;
    make(testsupport::quickOptions(), interval(1));
    communicator->setCommandHandlerBinding(tavrin::Communicator::makeCommandHandlerBinding(&handler));
    communicator->start();
    // Five results get posted: c1, a/b?c, c3, c4 and c9. c8 is deferred, and the three unusable
    // ids post nothing.
    ASSERT_EQ(server->waitFor("/commands/*", 5).size(), 5u);
    keepAlives(3);
    communicator->stop();

    // A deferred result (c8) is not posted: its handler posts it when it is done.
    EXPECT_EQ(handler.handled(), (std::vector<std::string>{"c1", "a/b?c", "c3", "c4", "", ".", "..", "c8", "c9"}));
    const auto results = server->commandResults();
    ASSERT_EQ(results.size(), 5u);
    // Expected result bodies; an invalid command (c3) is reported as "Unknown command".
    const char* ok = R"({"result":{},"status":"status.ok"})";
    const char* unknown = R"({"result":{"errorReason":"Unknown command"},"status":"status.error"})";
    const char* notSupported = R"({"result":{"errorReason":"Not supported"},"status":"status.error"})";
    const std::pair<std::string, const char*> expected[] = {
        {"c1", ok}, {"a/b?c", ok}, {"c3", unknown}, {"c4", notSupported}, {"c9", ok}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(results[i].id, expected[i].first);
        EXPECT_EQ(results[i].body.serialize(), expected[i].second) << results[i].id;
    }
    // The id is percent-encoded into a single segment, so "/" and "?" do not split the route.
    EXPECT_EQ(results[1].rawSegment, "a%2Fb%3Fc");
    // One error for each of the three unusable ids.
    EXPECT_EQ(log.count(LogLevel::Error, L"Unusable command identifier, no result posted; id = "), 3u) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Error, L"Exception thrown in keepAliveThread"), 0u) << log.dump();
}

// Each command of a reply is taken or refused on its own: a result the server refuses, a command
// whose "id" is no text (the handler throws on it) or that is no object at all fails alone, and
// the commands after it are answered in the same pass.
TEST_F(KeepAlive, EachCommandIsTakenOrRefusedOnItsOwn) {
    // d2's result post is refused with 500. A command with a number id and a bare number 7 fail
    // inside handling.
    RecordingHandler handler;
    value numberId = mgmtserver::MgmtServer::command("x", "any");
    numberId["id"] = value::number(5);
    for (const value& command : {mgmtserver::MgmtServer::command("d1", "any"), mgmtserver::MgmtServer::command("d2", "any"),
                                 numberId, value::number(7), mgmtserver::MgmtServer::command("d3", "any")})
        server->queueCommand(command);
    // The scripted 500 applies only to d2's result post.
    server->script("/commands/d2", Reply::withStatus(500));
    testsupport::LogCapture log;
    make(testsupport::quickOptions(), interval(1));
    communicator->setCommandHandlerBinding(tavrin::Communicator::makeCommandHandlerBinding(&handler));
    communicator->start();
    ASSERT_EQ(server->waitFor("/commands/*", 5).size(), 5u);
    keepAlives(3);
    communicator->stop();
    // The number id throws before it is recorded, and 7 is no object, so only d1, d2 and d3 reach
    // the list.
    EXPECT_EQ(handler.handled(), (std::vector<std::string>{"d1", "d2", "d3"}));
    std::vector<std::string> posted;
    for (const auto& result : server->commandResults()) posted.push_back(result.id);
    // The identifier of 24 zeros is used when a command has no usable text id.
    const std::string none = "000000000000000000000000";
    // Both failed commands still get a result posted under the zero id, and d2 shows the post was
    // attempted.
    EXPECT_EQ(posted, (std::vector<std::string>{"d1", "d2", none, none, "d3"}));
    EXPECT_EQ(log.count(LogLevel::Error, L"Failed to post the result of command d2: Internal Server Error"), 1u)
        << log.dump();
    // Two handling failures: the number id and the bare number.
    EXPECT_EQ(log.count(LogLevel::Error, L"Failed to handle command "), 2u) << log.dump();
    // One registration: no pass ended.
    EXPECT_EQ(server->requests(mgmtserver::kRegisterRoute).size(), 1u);
    // No failure escaped to the thread's outer handler.
    EXPECT_EQ(log.count(LogLevel::Error, L"Exception thrown in keepAliveThread"), 0u) << log.dump();
}

// No handler is bound, so every command is answered as unknown.
TEST_F(KeepAlive, WithoutAHandlerACommandIsAnsweredUnknown) {
    value numberId = mgmtserver::MgmtServer::command("x", "mitigation.shutdown");
    // An array id is treated like any other id that is not text.
    numberId["id"] = value::parse("[1]");
    server->queueCommand(mgmtserver::MgmtServer::command("u1", "mitigation.shutdown"));
    server->queueCommand(numberId);
    server->queueCommand(mgmtserver::MgmtServer::command("u3", "mitigation.shutdown"));
    testsupport::LogCapture log;
    make(testsupport::quickOptions(), interval(1));
    communicator->start();
    ASSERT_EQ(server->waitFor("/commands/*", 3).size(), 3u);
    const auto results = server->commandResults();
    ASSERT_EQ(results.size(), 3u);
    // A command whose "id" is no text is answered under the identifier of 24 zeros.
    const char* ids[] = {"u1", "000000000000000000000000", "u3"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i].id, ids[i]);
        EXPECT_EQ(results[i].body.serialize(), R"({"result":{"errorReason":"Unknown command"},"status":"status.error"})");
    }
    // The missing handler is logged once per command.
    EXPECT_EQ(log.count(LogLevel::Error, L"Attempted to handle command while no command handler was bound!"), 3u);
}

// Registration keeps failing, and stop arrives while the pass waits to retry.
TEST_F(KeepAlive, StopDuringTheRegistrationOfAPassIsNoError) {
    // `kForever` keeps the 503 for every registration attempt.
    server->script(mgmtserver::kRegisterRoute, Reply::withStatus(503), mgmtserver::kForever);
    testsupport::LogCapture log;
    auto options = testsupport::quickOptions();
    // The hour-long retry wait makes sure stop interrupts the wait rather than a new attempt.
    options.registrationInterval = std::chrono::hours(1);
    make(options, interval(1));
    communicator->start();
    ASSERT_TRUE(eventually([&] { return log.count(LogLevel::Warn, L"Registration failure; waiting") == 1; }))
        << log.dump();
    communicator->stop();
    EXPECT_EQ(log.count(LogLevel::Error, L"Exception thrown in keepAliveThread"), 0u) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Info, L"Keep-alive thread exiting"), 1u) << log.dump();
    // With no registration, the pass never reaches a keep-alive.
    EXPECT_TRUE(server->requests(kKeepAliveRoute).empty());
}
