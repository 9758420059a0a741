// The agent object in the test process, against the stand-in management server, mostly without a
// driver: its background tasks, its configuration listener and its stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>

#include "agent/Agent.h"
#include "agent/WinsockSession.h"
#include "Communicator/CommunicatorClient.h"
#include "config/AgentUid.h"
#include "config/RSAPublicKey.h"
#include "port/errors/Win32Error.h"
#include "port/strings/Strings.h"
#include "port/testsupport/LogCapture.h"
#include "agent/testsupport/AgentInProcess.h"
#include "agent/testsupport/AgentServiceDriver.h"
#include "agent/testsupport/KernelSide.h"
#include "platform/testsupport/Eventually.h"
#include "tools/mgmt-server/MgmtServer.h"
#include "tools/mgmt-server/Signing.h"
#include "host/machine.h"
#include "host/text.h"
#include "windows.h"

namespace {

using testsupport::AgentProcess;
using testsupport::MachineRoot;
using mgmtserver::MgmtServer;
using web::json::value;

// Route under which the server records the agent's software inventories; the tests filter the
// recorded requests by it to see which inventories were sent.
const std::string kInventoryRoute = "/notification/application-inventory";

// Counts the inventory passes and lets a test wait for more of them.
class PassCounter {
public:
    // Runs on the agent's thread after each inventory pass: the count changes under the mutex, and
    // notify_all wakes every waiter in waitFor so each can check its own target again.
    void operator()() {
        std::lock_guard<std::mutex> guard(mutex_);
        ++passes_;
        changed_.notify_all();
    }
    // Locks the same mutex as the writer, since the count changes on the agent's thread while the
    // test thread reads it.
    size_t passes() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return passes_;
    }
    // Returns at once if the count is already reached; otherwise blocks until it is, or for at
    // most 120 seconds, and then returns false. Example: with 2 passes counted, waitFor(3) returns
    // true once the third pass calls operator(). The predicate form also covers spurious wakeups.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::seconds(120), [&] { return passes_ >= count; });
    }

private:
    // Mutable so that the const passes() can still lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    size_t passes_ = 0;
};

// Fixture whose agents report each inventory pass to a counter, so tests can wait for a known
// number of passes instead of sleeping.
class AgentObject : public testsupport::AgentInProcessTest {
protected:
    // Inventory passes counted as well.
    tavrin::Agent::Options quickOptions() {
        // Starts from the base fixture's options, so only the pass hook differs.
        tavrin::Agent::Options options = AgentInProcessTest::quickOptions();
        // passes() here calls the PassCounter member's operator(), not its passes() getter. The
        // lambda holds this, so every agent built with these options must be stopped before the
        // fixture goes away.
        options.afterInventoryPass = [this] { passes(); };
        return options;
    }

    // Adds an application to the machine's uninstall entries.
    static void installApplication(const std::wstring& name) {
        HKEY key = nullptr;
        const std::wstring path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + name;
        // A failed ASSERT here returns only from this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        const std::wstring display = name;
        const std::wstring uninstall = L"C:\\uninstall.exe";
        // REG_SZ data is given in bytes, including the terminating null: "AgentTestApplication"
        // has 20 characters, so 21 wide characters are written.
        RegSetValueExW(key, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(display.c_str()),
                       static_cast<DWORD>((display.size() + 1) * sizeof(wchar_t)));
        RegSetValueExW(key, L"UninstallString", 0, REG_SZ, reinterpret_cast<const BYTE*>(uninstall.c_str()),
                       static_cast<DWORD>((uninstall.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }

    // Declared in the base fixture, so it is destroyed after the agent member of AgentCommands.
    PassCounter passes;
};

// The machine's software list is real (its Debian packages), and other programs may install
// packages meanwhile: so the test asks that every inventory sent differs from the one before it.
bool eachDiffersFromThePrevious(const std::vector<mgmtserver::RecordedRequest>& inventories) {
    // Compares only neighbours, starting from the second entry: zero or one inventory passes, and
    // A, B, A also passes, since only a repeat right after an identical inventory counts as an
    // unchanged send.
    for (size_t i = 1; i < inventories.size(); ++i)
        if (inventories[i].json().at("data") == inventories[i - 1].json().at("data")) return false;
    return true;
}

TEST_F(AgentObject, TheInventoryIsSentOnceAgainAfterAChangeAndNotWhenUnchanged) {
    {
        // The braces release the write handle before the agent reads the configuration.
        auto params = process->configuration.write();
        // A short interval, so that several passes fit into the waits below.
        params->softwareInventoryInterval = 1;
        // Room for every package of the machine and the application added below.
        params->softwareInventoryMaxCount = 100000;
    }
    tavrin::Agent agent(process->configuration, process->assets, process->uid.getUid(), quickOptions());
    agent.start();
    // Three passes give the agent the chance to send the same list again; the check below shows it
    // did not.
    ASSERT_TRUE(passes.waitFor(3));
    const auto first = server->requests(kInventoryRoute);
    ASSERT_GE(first.size(), 1u);
    EXPECT_TRUE(eachDiffersFromThePrevious(first));
    // The checksum of the last sent inventory is kept in the configuration; a nonzero value shows
    // a send was recorded there.
    const uint32_t firstCrc = process->configuration.read()->softwareInventoryCrc;
    EXPECT_NE(firstCrc, 0u);

    ASSERT_NO_FATAL_FAILURE(installApplication(L"AgentTestApplication"));
    // Polls until the newest inventory names the application. The search string assumes the body
    // is serialized without spaces around the colon.
    ASSERT_TRUE(testsupport::eventually([&] {
        const auto sent = server->requests(kInventoryRoute);
        return !sent.empty() && sent.back().body.find("\"name\":\"AgentTestApplication\"") != std::string::npos;
    }));

    // Three further passes with nothing installed: if any of them sent an unchanged list, two
    // neighbouring inventories would be equal.
    ASSERT_TRUE(passes.waitFor(passes.passes() + 3));
    EXPECT_TRUE(eachDiffersFromThePrevious(server->requests(kInventoryRoute)));
    EXPECT_NE(process->configuration.read()->softwareInventoryCrc, firstCrc);
    agent.stop();
}

TEST_F(AgentObject, AnInventoryTheServerDroppedIsSentAgain) {
    {
        auto params = process->configuration.write();
        params->softwareInventoryInterval = 1;
    }
    // The test expects only the first inventory to be answered 400 and the next 200.
    server->script(kInventoryRoute, mgmtserver::Reply::withStatus(400));
    tavrin::Agent agent(process->configuration, process->assets, process->uid.getUid(), quickOptions());
    agent.start();
    // Four passes leave time for the refused inventory and its resend.
    ASSERT_TRUE(passes.waitFor(4));
    const auto inventories = server->requests(kInventoryRoute);
    // The machine's list has not changed between the two, so the resend shows that a refused
    // inventory is not counted as sent.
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
    // Windows paths are mapped to host paths so the test can create and check the files directly.
    const std::string dumpsLinux = platform::toLinuxPath(dumps).value_or("");
    const std::string userDumpsLinux = platform::toLinuxPath(userDumps).value_or("");
    // Each folder gets one dump and one other file, so the test can show that only .dmp files are
    // removed.
    for (const std::string& folder : {dumpsLinux, userDumpsLinux}) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/one.dmp") << "dump";
        std::ofstream(folder + "/keep.txt") << "text";
    }
    // The agent is only constructed, never started: the test expects its configuration listener to
    // act on the flag without a start.
    tavrin::Agent agent(process->configuration, process->assets, process->uid.getUid(), quickOptions());
    {
        auto params = process->configuration.write();
        // Going by the check on the reloaded document below, this both sets the flag and saves it.
        params->writePurgeCrashDumps(true);
    }
    ASSERT_TRUE(testsupport::eventually([&] {
        return !std::filesystem::exists(dumpsLinux + "/one.dmp") && !std::filesystem::exists(userDumpsLinux + "/one.dmp");
    }));
    EXPECT_TRUE(std::filesystem::exists(dumpsLinux + "/keep.txt"));
    EXPECT_TRUE(std::filesystem::exists(userDumpsLinux + "/keep.txt"));
    EXPECT_FALSE(process->configuration.read()->purgeCrashDumps);
    // Saved so: the document loaded anew has the flag cleared.
    tavrin::Structs::AgentParams reloaded;
    EXPECT_FALSE(reloaded.purgeCrashDumps);
}

// What another account runs can hold no stop: refused execs whose parents run from a huge image that
// keeps changing (every threat hashes the parent's image again) wait for the agent when it stops. The
// stop ends the hashing under way and drops what still waits, and no threat is built once the
// communicator has begun to stop (it could not be sent).
TEST_F(AgentObject, AStopEndsTheHashingAndBuildsNoThreatOnceTheCommunicatorStops) {
    // Capturing starts before the agent exists, so its whole log is kept.
    testsupport::LogCapture log;
    const std::string listed = root->writeFile("apps/listed.exe", "a listed program");
    const std::string huge = root->driveC() + "/apps/huge-parent.exe";
    // Copying a real program makes the parents real running processes whose image is this file.
    std::filesystem::copy_file("/bin/sleep", huge);
    // Extending the file leaves holes, so it takes little disk space while hashing still reads 4
    // GiB.
    std::filesystem::resize_file(huge, 4ull << 30); // sparse: 4 GiB to hash
    std::filesystem::permissions(huge, std::filesystem::perms(0755));
    std::vector<std::unique_ptr<testsupport::ChildProcess>> parents;
    // Four parent processes, each started from the huge image.
    for (int i = 0; i < 4; ++i) parents.push_back(testsupport::startProgram(huge));
    std::atomic<bool> touching{true};
    // utimensat with null times sets both timestamps to now, so the image counts as changed every
    // 100 ms for as long as the agent runs.
    std::thread touch([&] {
        while (touching) {
            utimensat(AT_FDCWD, huge.c_str(), nullptr, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    testsupport::InProcessDriver driver;
    ASSERT_EQ(driver.load(), 0);
    auto agent = std::make_unique<tavrin::Agent>(process->configuration, process->assets, process->uid.getUid(),
                                                 quickOptions());
    // The listed program's digest is in place before the start, so the very first simulated exec
    // is refused.
    agent->core().mitigator().replaceHashList(0, {testsupport::digestOf(listed)});
    agent->start();
    // Creates sent before the notifications client connects would not reach the agent.
    ASSERT_TRUE(testsupport::eventually(testsupport::notificationsClientConnected)) << log.dump();
    constexpr uint32_t kSimulated = 0x7FFF5000;
    // Simulated child ids count up from the base, one per create: 3 rounds of 4 parents give 12
    // creates, from the base to the base plus 11.
    uint32_t pid = kSimulated;
    for (int round = 0; round < 3; ++round)
        for (const auto& parent : parents) EXPECT_TRUE(driver.create(pid++, static_cast<uint32_t>(parent->pid()), listed));
    // At least one threat is under way before the stop begins.
    ASSERT_TRUE(testsupport::eventually([&] { return log.count(tavrin::LogLevel::Warn, L"Process blocked: ") >= 1; }))
        << log.dump();

    // The stop runs on its own thread so the test can time it instead of hanging.
    auto stopping = std::async(std::launch::async, [&] { agent->stop(); });
    const bool prompt = stopping.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "the stop waited for the hashing of the parents' image";
    // Waited for even when late, so the agent is not destroyed in the middle of its stop.
    stopping.wait();
    // The touching stops only after the agent has stopped, so the image keeps changing for the
    // whole stop.
    touching = false;
    touch.join();
    // The agent goes before the driver it is connected to.
    agent.reset();
    driver.unload();

    const auto lines = log.lines();
    // The log lines are in order, so everything after this line was logged once the communicator
    // had begun to stop.
    const auto communicatorStops = std::find_if(lines.begin(), lines.end(), [](const testsupport::LogLine& line) {
        return line.text == L"Communicator() is being stopped...";
    });
    ASSERT_NE(communicatorStops, lines.end()) << log.dump();
    for (auto line = communicatorStops; line != lines.end(); ++line)
        EXPECT_EQ(line->text.find(L"Process blocked: "), std::wstring::npos) << "a threat built after the "
                                                                                "communicator began to stop";
}

// The agent's documents are read before its log runs. One that could not be read leaves the agent
// on default values, which its start says: here the configuration was held by another process
// while it was read (and so was the identifier's), and the user configuration names the server but
// holds a key of the wrong type.
class AgentOnUnreadDocuments : public AgentObject {
protected:
    // Replaces the base SetUp instead of calling it: the documents must be written and held before
    // the AgentProcess reads them.
    void SetUp() override {
        root = std::make_unique<MachineRoot>();
        server = std::make_unique<MgmtServer>();
        testsupport::serveAgent(*server);
        const std::string folder = root->dataFolder() + "/Config/";
        {
            // The user configuration names the server correctly, but its proxy key holds a number.
            std::ofstream user(folder + "UserConfig.json", std::ios::binary | std::ios::trunc);
            user << tavrin::PersistentJson::encodeDocument(
                L"{\"mgmtServer\":\"" + utf8ToUtf16(server->url()) + L"\",\"proxy\":5}", false);
        }
        // Replaces PersistentJson's sleep with one that returns at once, so reading the held files
        // does not pause.
        tavrin::PersistentJson::setSleepForTests([](DWORD) {});
        std::vector<HANDLE> holders;
        for (const wchar_t* held : {L"config.json", L"AgentUid.json"}) {
            // Share mode 0 makes the handle exclusive, so any other open fails with a sharing
            // violation; OPEN_ALWAYS creates the file if it is missing.
            holders.push_back(CreateFileW((std::wstring(L"C:\\ProgramData\\Tavrin\\Config\\") + held).c_str(),
                                          GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                          nullptr));
            ASSERT_NE(holders.back(), INVALID_HANDLE_VALUE);
        }
        // The documents are read here, while both files are held.
        process = std::make_unique<AgentProcess>();
        // Released only after the read, and the sleep is restored, so later tests read normally.
        for (HANDLE holder : holders) CloseHandle(holder);
        tavrin::PersistentJson::setSleepForTests(nullptr);
    }
};

TEST_F(AgentOnUnreadDocuments, TheStartSaysWhichDocumentsItRunsWithout) {
    testsupport::LogCapture log;
    auto options = quickOptions();
    // Handing over the identifier document lets the start report on it as well.
    options.identifierDocument = &process->uid;
    tavrin::Agent agent(process->configuration, process->assets, process->uid.getUid(), options);
    agent.start();
    // What the user configuration held before its wrong key was read: the server.
    ASSERT_GE(server->waitFor(mgmtserver::kKeepAliveRoute, 1).size(), 1u);
    agent.stop();
    // The system's text for a sharing violation, which the expected log lines show in parentheses.
    const std::wstring inUse = utf8ToUtf16(win32::win32Category().message(ERROR_SHARING_VIOLATION));
    // Both were held while read: the agent runs on defaults and on an identifier of its own for this run.
    for (const wchar_t* held : {L"config.json", L"AgentUid.json"})
        EXPECT_EQ(log.count(tavrin::LogLevel::Error,
                            std::wstring(L"Cannot read C:\\ProgramData\\Tavrin\\Config\\") + held + L" (" + inUse +
                                L"): running on default values in its place",
                            "Agent"),
                  1u)
            << platform::wideToUtf8(held) << "\n" << log.dump();
    // Matched by prefix only, since the reason in parentheses is the parser's own text.
    const auto user = log.find(tavrin::LogLevel::Error, L"Cannot read C:\\ProgramData\\Tavrin\\Config\\UserConfig.json (", "Agent");
    ASSERT_EQ(user.size(), 1u) << log.dump();
    EXPECT_NE(user[0].text.find(L"): running on default values in its place; kept as C:\\ProgramData\\Tavrin\\Config\\UserConfig.json."),
              std::wstring::npos)
        << platform::wideToUtf8(user[0].text);
}

// --- Commands through the stand-in server -------------------------------------------------------

class AgentCommands : public AgentObject {
protected:
    // Queues the command, waits for its result and returns the result's body.
    value resultOf(const value& command) {
        // Counting results before queueing lets the wait see the new result even when earlier ones
        // are already there.
        const size_t before = server->commandResults().size();
        server->queueCommand(command);
        EXPECT_TRUE(testsupport::eventually([&] { return server->commandResults().size() > before; }));
        const auto results = server->commandResults();
        // On timeout the EXPECT has already failed and null is returned.
        if (results.size() <= before) return value::null();
        // Assumes that no other command's result arrived in between, so the newest result belongs
        // to this command.
        EXPECT_EQ(results.back().id, command.at("id").as_string());
        return results.back().body;
    }

    // Yields an empty string when any level is missing, so tests can compare reasons without
    // throwing.
    static std::string reasonOf(const value& result) {
        if (!result.is_object() || !result.has_field("result") || !result.at("result").has_field("errorReason"))
            return std::string();
        return result.at("result").at("errorReason").as_string();
    }

    // The first keep-alive shows the agent is talking to the server before any command is queued.
    void SetUp() override {
        AgentObject::SetUp();
        agent = std::make_unique<tavrin::Agent>(process->configuration, process->assets, process->uid.getUid(),
                                                quickOptions());
        agent->start();
        ASSERT_GE(server->waitFor(mgmtserver::kKeepAliveRoute, 1).size(), 1u);
    }
    void TearDown() override {
        // Stopped before being destroyed, and before the base TearDown removes the server and
        // machine.
        if (agent) agent->stop();
        agent.reset();
        AgentObject::TearDown();
    }

    std::unique_ptr<tavrin::Agent> agent;
};

TEST_F(AgentCommands, KindsWithoutAWorkingOperationFail) {
    const std::string group = R"({"groupId":"0000000000a1"})";
    // One row per command kind: its name, valid parameters and the reason its error result must
    // carry.
    const struct {
        const char* name;
        std::string parameters;
        const char* reason;
    } rows[] = {
        {"mitigation.killthreat", R"({"groupId":"0000000000a1","pid":1})", "Not implemented"},
        {"mitigation.quarantinenetwork", "{}", "Not supported"},
        {"mitigation.unquarantinenetwork", "{}", "Not supported"},
        {"mitigation.quarantinethreat", group, "Not supported"},
        {"mitigation.unquarantinethreat", group, "Not supported"},
        {"mitigation.rollbackthreat", group, "Not supported"},
        {"mitigation.remediatethreat", group, "Not supported"},
        {"setgroupstatus.threat", group, "Not supported"},
        {"setgroupstatus.cloudverifiedthreat", group, "Not supported"},
        {"setgroupstatus.benign", group, "Not supported"},
        {"fetchlogs.latest", "{}", "Not supported"},
        {"alert.uninstall-approved", "{}", "Not implemented"},
        {"alert.broadcast", R"({"message":"hello"})", "Not supported"},
        {"control.events.queue.flush", "{}", "Not supported"},
        {"control.events.throttling", R"({"sendOSEvents":true,"expiration":5})", "Not supported"},
        {"control.purgedb", R"({"age":3})", "Not supported"},
        {"control.fileuploadsettings.sendresearchdata", R"({"enable":true,"expiration":5})", "Not supported"},
        {"control.fileuploadsettings.purgependingresearchdata", "{}", "Not supported"},
        {"control.fileuploadsettings.sendcrashdumps", R"({"enable":true,"expiration":5})", "Not implemented"},
        {"control.fileuploadsettings.purgependingmemorydumps", "{}", "Not implemented"},
        {"fetchstory", group, "Not supported"},
    };
    // Gives each command a distinct id, c1, c2 and so on, so each result can be matched to its
    // row.
    int n = 0;
    for (const auto& row : rows) {
        const value result =
            resultOf(MgmtServer::command("c" + std::to_string(++n), row.name, value::parse(row.parameters)));
        EXPECT_EQ(result.at("status").as_string(), "status.error") << row.name;
        EXPECT_EQ(reasonOf(result), row.reason) << row.name;
    }
}

TEST_F(AgentCommands, AMalformedCommandFailsWithTheParserText) {
    // killthreat without its groupId cannot be parsed, so the reason holds the parser's message.
    const value result = resultOf(MgmtServer::command("bad-1", "mitigation.killthreat", value::parse(R"({"pid":1})")));
    EXPECT_EQ(result.at("status").as_string(), "status.error");
    EXPECT_FALSE(reasonOf(result).empty());
}

TEST_F(AgentCommands, ACommandWhoseIdIsNoTextFailsAloneAndTheNextIsAnswered) {
    value numbered = MgmtServer::command("x", "mitigation.shutdown");
    // The id becomes a number, which the agent cannot use as a command id.
    numbered["id"] = value::number(5);
    const size_t before = server->commandResults().size();
    // Both in the same keep-alive reply.
    value reply = value::parse(R"({"configuration":{},"assets":[]})");
    // Both commands go in one keep-alive reply, to show that the bad one does not stop the rest of
    // the list.
    reply["commands"] = value::array({numbered, MgmtServer::command("after", "fetchlogs.latest")});
    server->queueKeepAliveReply(reply);
    ASSERT_TRUE(testsupport::eventually([&] { return server->commandResults().size() >= before + 2; }));
    const auto results = server->commandResults();
    // The bad command's result comes first, under the id the test expects in place of the number.
    EXPECT_EQ(results[before].id, "000000000000000000000000");
    EXPECT_EQ(results[before].body.at("status").as_string(), "status.error");
    EXPECT_EQ(results[before + 1].id, "after");
    EXPECT_EQ(reasonOf(results[before + 1].body), "Not supported");
}

TEST_F(AgentCommands, ShutdownIsRecordedNotCarriedOut) {
    const value result = resultOf(MgmtServer::command("s1", "mitigation.shutdown"));
    EXPECT_EQ(result.at("status").as_string(), "status.ok");
    // The shutdown command only writes a record into shutdown.log under the machine root.
    EXPECT_FALSE(testsupport::readFile(root->path() + "/shutdown.log").empty());
}

TEST_F(AgentCommands, TheFullLogReportArrivesAsAReadableArchive) {
    // An extra file in the logs folder must show up in the uploaded archive.
    const std::string logs = root->driveC() + "/ProgramData/Tavrin/logs";
    std::filesystem::create_directories(logs);
    std::ofstream(logs + "/extra.txt") << "extra log text";
    const value result = resultOf(MgmtServer::command("l1", "fetchlogs.fullreport"));
    EXPECT_EQ(result.at("status").as_string(), "status.ok");
    const auto uploads = server->waitFor("/upload/logs", 1);
    ASSERT_EQ(uploads.size(), 1u);
    bool found = false;
    // Only the multipart part named "file" carries the archive; any other part is skipped.
    for (const auto& part : uploads[0].parts) {
        if (part.name != "file") continue;
        EXPECT_EQ(part.encoding, "gzip");
        EXPECT_TRUE(part.isTar);
        for (const auto& entry : part.entries)
            if (entry.name.find("extra.txt") != std::string::npos) found = entry.data == "extra log text";
    }
    EXPECT_TRUE(found);
}

// One log upload at a time: a full report asked for while one is on its way is refused, and one
// asked for after it ended is taken again.
TEST_F(AgentCommands, AFullReportWhileOneIsOnItsWayIsRefused) {
    std::filesystem::create_directories(root->driveC() + "/ProgramData/Tavrin/logs");
    // The upload's reply is held back 2 seconds, so the first upload is still on its way when the
    // second report is asked for.
    server->script("/upload/logs", mgmtserver::Reply::json(value::object()).after(std::chrono::seconds(2)));
    EXPECT_EQ(resultOf(MgmtServer::command("l1", "fetchlogs.fullreport")).at("status").as_string(), "status.ok");
    ASSERT_EQ(server->waitFor("/upload/logs", 1).size(), 1u);
    EXPECT_EQ(reasonOf(resultOf(MgmtServer::command("l2", "fetchlogs.fullreport"))), "A log upload is already running");
    // A 200 answer means the first upload has ended.
    ASSERT_TRUE(testsupport::eventually([&] {
        for (const auto& upload : server->requests("/upload/logs"))
            if (upload.status == 200) return true;
        return false;
    }));
    ASSERT_TRUE(testsupport::eventually([&] {
        // Each try gets a fresh id from the result count, because resultOf may run several times
        // before the agent takes a report again.
        return resultOf(MgmtServer::command("l3-" + std::to_string(server->commandResults().size()),
                                            "fetchlogs.fullreport"))
                   .at("status")
                   .as_string() == "status.ok";
    }));
}

TEST_F(AgentCommands, ASignedInstallerRunsAndAnUnsignedOneDoesNot) {
    const std::string marker = root->path() + "/installer-ran";
    // The installer is a shell script that writes its arguments into the marker, so the test can
    // see whether it ran and with which switches.
    const std::string payload = "#!/bin/sh\necho \"$@\" > '" + marker + "'\n";
    const std::string route = server->addInstaller("good.exe", payload);

    // Without a trailer, and with bytes changed after signing: nothing runs.
    server->addDownload("plain.exe", payload);
    // Altering the first byte after signing must break the signature check.
    std::string tampered = mgmtserver::signedInstaller(server->signer(), payload);
    tampered[0] = '!';
    server->addDownload("tampered.exe", tampered);
    for (const char* name : {"plain.exe", "tampered.exe"}) {
        const value result = resultOf(MgmtServer::command(std::string("u-") + name, "agent.upgrade",
                                                          value::parse(R"({"url":"/installers/)" + std::string(name) + "\"}")));
        EXPECT_EQ(result.at("status").as_string(), "status.error") << name;
        EXPECT_EQ(reasonOf(result), "Exception: Installer signature verification failed") << name;
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    const std::string folder = root->driveC() + "/Program Files/Halvora/Updates";
    std::error_code error;
    // Either empty, or the folder is missing, in which case error is set.
    EXPECT_TRUE(std::filesystem::is_empty(folder, error) || error);

    // Signed, fetched by an absolute URL: it runs with the switches.
    value parameters = value::object();
    // An absolute URL this time, sent as a softwareupdate command, unlike the relative URLs used
    // with agent.upgrade above.
    parameters["url"] = value::string(server->absoluteUrl(route));
    const value result = resultOf(MgmtServer::command("u-good", "softwareupdate", parameters));
    EXPECT_EQ(result.at("status").as_string(), "status.ok") << reasonOf(result);
    ASSERT_TRUE(testsupport::eventually([&] { return !testsupport::readFile(marker).empty(); }));
    EXPECT_EQ(testsupport::readFile(marker), "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /NOCANCEL\n");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The updates folder is left open to its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(AgentCommands, AMissingDownloadFails) {
    value parameters = value::object();
    parameters["url"] = value::string(server->absoluteUrl("/installers/missing.exe"));
    const value result = resultOf(MgmtServer::command("u-404", "agent.upgrade", parameters));
    EXPECT_EQ(reasonOf(result), "Exception: Failed to download the agent's installer file");
}

// A reply made of the bytes, `piece` at a time, each after a pause: a download that takes a while.
mgmtserver::Reply slowly(const std::string& bytes, size_t piece, std::chrono::milliseconds pause,
                         std::shared_ptr<std::atomic<size_t>> sent = std::make_shared<std::atomic<size_t>>(0)) {
    mgmtserver::Reply reply = mgmtserver::Reply::text("", "application/octet-stream");
    // The server calls this again for each next piece; an empty string ends the reply. The shared
    // counter lets the test see how far the download has gone.
    reply.pieces = [bytes, piece, pause, sent]() -> std::string {
        const size_t at = sent->load();
        if (at >= bytes.size()) return {};
        std::this_thread::sleep_for(pause);
        const std::string next = bytes.substr(at, piece);
        *sent += next.size();
        return next;
    };
    return reply;
}

// The download runs on a task of its own: keep-alives and other commands go on meanwhile, a second
// update is refused while the first runs, and the update's result is posted once it is done.
TEST_F(AgentCommands, AnUpdateDownloadsWhileKeepAlivesGoOnAndIsAnsweredWhenDone) {
    const std::string marker = root->path() + "/installer-ran";
    const std::string payload = "#!/bin/sh\necho \"$@\" > '" + marker + "'\n";
    const std::string installer = mgmtserver::signedInstaller(server->signer(), payload);
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    // About 40 pieces, a tenth of a second apart.
    server->script("/installers/slow.exe", slowly(installer, 8, std::chrono::milliseconds(100), sent));
    value parameters = value::object();
    parameters["url"] = value::string(server->absoluteUrl("/installers/slow.exe"));
    server->queueCommand(MgmtServer::command("u-slow", "agent.upgrade", parameters));
    // The first piece shows the download has begun.
    ASSERT_TRUE(testsupport::eventually([&] { return sent->load() > 0; }));
    // The keep-alive count from here on shows that keep-alives go on while the download runs.
    const size_t keepAlives = server->requests(mgmtserver::kKeepAliveRoute).size();

    // Meanwhile: keep-alives, a command answered, a second update refused.
    const value shutdown = resultOf(MgmtServer::command("s-during", "mitigation.shutdown"));
    EXPECT_EQ(shutdown.at("status").as_string(), "status.ok");
    const value second = resultOf(MgmtServer::command("u-second", "agent.upgrade", parameters));
    EXPECT_EQ(reasonOf(second), "A software update is already running");
    ASSERT_TRUE(testsupport::eventually(
        [&] { return server->requests(mgmtserver::kKeepAliveRoute).size() >= keepAlives + 5; }));
    // Still short of the full installer, so everything above happened during the download.
    EXPECT_LT(sent->load(), installer.size()) << "the download ended before the test looked";

    ASSERT_TRUE(testsupport::eventually([&] {
        for (const auto& r : server->commandResults())
            if (r.id == "u-slow") return true;
        return false;
    }));
    for (const auto& r : server->commandResults())
        if (r.id == "u-slow") {
            EXPECT_EQ(r.body.at("status").as_string(), "status.ok") << reasonOf(r.body);
        }
    ASSERT_TRUE(testsupport::eventually([&] { return !testsupport::readFile(marker).empty(); }));
}

// An installer larger than its limit is refused as it arrives: nothing runs and no file stays.
TEST_F(AgentCommands, AnInstallerOverItsLimitFailsAndLeavesNothing) {
    using Client = tavrin::CommunicatorClient;
    Client::setMaxReplyBytesForTests(Client::ReplyKind::Installer, 64 * 1024);
    server->script("/installers/huge.exe",
                   mgmtserver::Reply::streamed("", 'x', uint64_t{1} << 40, 64 * 1024, "application/octet-stream"));
    value parameters = value::object();
    parameters["url"] = value::string(server->absoluteUrl("/installers/huge.exe"));
    const value result = resultOf(MgmtServer::command("u-huge", "agent.upgrade", parameters));
    // Restored before the checks, which are EXPECTs, so later tests get the default limit.
    Client::setMaxReplyBytesForTests(Client::ReplyKind::Installer,
                                     Client::defaultMaxReplyBytes(Client::ReplyKind::Installer));
    EXPECT_EQ(reasonOf(result), "Exception: Reply too large");
    std::error_code error;
    const std::string folder = root->driveC() + "/Program Files/Halvora/Updates";
    EXPECT_TRUE(std::filesystem::is_empty(folder, error) || error);
}

// Stopping the agent ends a download under way at once; no result is posted and no file stays.
TEST_F(AgentCommands, StoppingTheAgentEndsAnUpdateDownloadUnderWay) {
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    // 1 MiB in 16-byte pieces is 65536 pieces at 20 ms each, about 22 minutes, so only the stop
    // can end this download.
    server->script("/installers/drip.exe",
                   slowly(std::string(1 << 20, 'x'), 16, std::chrono::milliseconds(20), sent));
    value parameters = value::object();
    parameters["url"] = value::string(server->absoluteUrl("/installers/drip.exe"));
    server->queueCommand(MgmtServer::command("u-drip", "agent.upgrade", parameters));
    ASSERT_TRUE(testsupport::eventually([&] { return sent->load() > 0; }));
    // Capturing starts once the download runs, so the cancel line falls inside it.
    testsupport::LogCapture log;
    auto stopped = std::async(std::launch::async, [&] { agent->stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    agent.reset();
    EXPECT_EQ(log.count(tavrin::LogLevel::Info, L"Software update u-drip cancelled"), 1u) << log.dump();
    // A cancelled update posts no result at all, not even an error.
    for (const auto& r : server->commandResults()) EXPECT_NE(r.id, "u-drip");
    std::error_code error;
    const std::string folder = root->driveC() + "/Program Files/Halvora/Updates";
    EXPECT_TRUE(std::filesystem::is_empty(folder, error) || error);
}

TEST_F(AgentCommands, UninstallRunsTheEntryAndAMissingKeyFails) {
    const value result = resultOf(MgmtServer::command("un-1", "agent.uninstall"));
    EXPECT_EQ(result.at("status").as_string(), "status.ok") << reasonOf(result);
    // The uninstaller written by machine setup records its command line in uninstall.log.
    ASSERT_TRUE(testsupport::eventually([&] { return !testsupport::readFile(root->path() + "/uninstall.log").empty(); }));
    EXPECT_NE(testsupport::readFile(root->path() + "/uninstall.log").find("/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /NOCANCEL"),
              std::string::npos);

    // Removing the agent's own uninstall entry makes the next uninstall fail.
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HalvoraAgent_is1"),
              ERROR_SUCCESS);
    const value missing = resultOf(MgmtServer::command("un-2", "agent.uninstall"));
    EXPECT_EQ(reasonOf(missing), "uninstall key not usable");
}

// --- Crash dumps ---------------------------------------------------------------------------------

TEST_F(AgentObject, CrashDumpsOfBothFoldersAreUploadedAndDeletedOnceTheServerHasThem) {
    std::string dumps;
    std::string userDumps;
    {
        auto params = process->configuration.write();
        // A mute that ended long ago is lifted and saved.
        params->crashDumpIsMuted = true;
        // An expiration that ended long ago, so the agent lifts the mute at its start.
        params->muteCrashDumpsExpiration = 1000;
        dumps = platform::toLinuxPath(params->installationConfig.getCrashDumpsDir()).value_or("");
        userDumps = platform::toLinuxPath(params->installationConfig.getUserCrashDumpsDir()).value_or("");
    }
    std::filesystem::create_directories(dumps);
    std::filesystem::create_directories(userDumps);
    std::ofstream(dumps + "/first.dmp") << "first dump";
    std::ofstream(dumps + "/second.dmp") << "second dump";
    std::ofstream(userDumps + "/user.dmp") << "user dump";
    // The first upload is refused: that dump stays for the next run.
    server->script("/upload/crashreports", mgmtserver::Reply::withStatus(500));

    tavrin::Agent agent(process->configuration, process->assets, process->uid.getUid(), quickOptions());
    agent.start();
    // An upload that comes before the agent has registered is answered 401 and sent again once it
    // has: those do not count.
    const auto served = [](const std::vector<mgmtserver::RecordedRequest>& record) {
        std::vector<mgmtserver::RecordedRequest> uploads;
        for (const auto& r : record)
            if (r.route == "/upload/crashreports" && r.answeredBy != "auth") uploads.push_back(r);
        return uploads;
    };
    ASSERT_TRUE(server->waitUntil([&](const auto& record) { return served(record).size() >= 3; }));
    const auto uploads = served(server->requests("/upload/crashreports"));
    // Exactly three: one per dump, and the refused dump is not sent again in this run.
    ASSERT_EQ(uploads.size(), 3u);
    ASSERT_TRUE(testsupport::eventually([&] {
        size_t left = 0;
        for (const std::string& folder : {dumps, userDumps})
            for (const auto& entry : std::filesystem::directory_iterator(folder)) left += entry.path().extension() == ".dmp";
        return left == 1;
    }));
    std::set<std::string> names;
    for (const auto& upload : uploads)
        for (const auto& part : upload.parts)
            if (part.name == "file") names.insert(part.filename);
    // The dumps are uploaded under their names with a .crash extension.
    EXPECT_EQ(names, (std::set<std::string>{"first.crash", "second.crash", "user.crash"}));
    agent.stop();
    // Lifting the mute is saved, so it still shows after the stop.
    EXPECT_FALSE(process->configuration.read()->crashDumpIsMuted);
}

} // namespace
