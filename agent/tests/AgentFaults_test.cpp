// Faults the agent survives, with real processes: Corvane.exe as the service "TavrinAgent" of a
// machine made by machine_setup, the stand-in management server, and the driver in the kernel host
// watching a scratch folder. The agent's data folder (configuration, assets, saved list, logs) and
// the scratch folder are filesystems of the test's own.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/testsupport/Eventually.h"
#include "platform/testsupport/FilterHost.h"
#include "platform/testsupport/PrivateFilesystem.h"
#include "config/AgentParams.h"
#include "port/strings/Strings.h"
#include "agent/testsupport/AgentServiceDriver.h"
#include "tools/mgmt-server/Signing.h"
#include "host/machine.h"
#include "windows.h"

namespace {

using mgmtserver::MgmtServer;
using testsupport::AgentServiceDriver;
using testsupport::killedAtExec;
using testsupport::kThreatRoute;
using testsupport::kTraceRoute;
using testsupport::MachineRoot;
using testsupport::runAndWait;
using testsupport::uniqueTrue;
using web::json::value;

std::string digestHex(const std::string& path) { return mgmtserver::sha1Hex(testsupport::readFile(path)); }

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// Holds the first open, by another process, of a file whose name matches, on the filesystem of a
// folder (fanotify permission events on that mount, which must be the test's own); every other
// open goes through at once. Needs root.
class OpenHolder {
public:
    explicit OpenHolder(const std::string& folder) {
        fanotify_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        wake_ = eventfd(0, EFD_CLOEXEC);
        if (fanotify_ < 0 || wake_ < 0 ||
            fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD, folder.c_str()) != 0)
            throw std::runtime_error("no fanotify watch of " + folder + ": " + strerror(errno));
        reader_ = std::thread([this] { serve(); });
    }
    ~OpenHolder() {
        const uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        reader_.join();
        if (held_ >= 0) respond(held_);
        close(fanotify_); // the group's end allows whatever still waits
        close(wake_);
    }

    void arm(std::function<bool(const std::string& name)> match) {
        std::lock_guard<std::mutex> guard(mutex_);
        match_ = std::move(match);
    }
    // The process whose open is held, once one is (0 after 20 s).
    pid_t waitHeld() {
        std::unique_lock<std::mutex> guard(mutex_);
        changed_.wait_for(guard, std::chrono::seconds(20), [&] { return heldBy_ != 0; });
        return heldBy_;
    }
    std::string heldName() {
        std::lock_guard<std::mutex> guard(mutex_);
        return heldName_;
    }

private:
    void respond(int fd) {
        fanotify_response response{fd, FAN_ALLOW};
        (void)!write(fanotify_, &response, sizeof response);
        close(fd);
    }

    void serve() {
        alignas(fanotify_event_metadata) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{fanotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            const ssize_t length = read(fanotify_, buffer, sizeof buffer);
            if (length <= 0) continue;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd < 0) continue;
                char link[64];
                char target[4096] = {};
                std::snprintf(link, sizeof link, "/proc/self/fd/%d", event->fd);
                const ssize_t n = readlink(link, target, sizeof target - 1);
                const std::string name = std::filesystem::path(std::string(target, n > 0 ? n : 0)).filename();
                std::unique_lock<std::mutex> guard(mutex_);
                if (held_ < 0 && match_ && event->pid != getpid() && match_(name)) {
                    held_ = event->fd;
                    heldBy_ = event->pid;
                    heldName_ = name;
                    changed_.notify_all();
                    continue;
                }
                guard.unlock();
                respond(event->fd);
            }
        }
    }

    int fanotify_ = -1;
    int wake_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<bool(const std::string&)> match_;
    int held_ = -1;
    pid_t heldBy_ = 0;
    std::string heldName_;
};

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class AgentFaults : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT("fanotify permission events, the kernel host, filesystems of the test's own");
        root = std::make_unique<MachineRoot>();
        // What machine setup put into the data folder moves onto the test's own filesystem.
        const std::string data = root->driveC() + "/ProgramData/Tavrin";
        const std::string saved = root->path() + "/data-before-mount";
        std::filesystem::create_directories(data);
        std::filesystem::copy(data, saved, std::filesystem::copy_options::recursive);
        dataFilesystem = std::make_unique<testsupport::PrivateFilesystem>(data);
        std::filesystem::copy(saved, data, std::filesystem::copy_options::recursive);
        // The logs have a filesystem of their own: they go on when the data's is full.
        logsFilesystem = std::make_unique<testsupport::PrivateFilesystem>(data + "/logs");
        scratchFilesystem = std::make_unique<testsupport::PrivateFilesystem>(root->driveC() + "/scratch");
        scratch = scratchFilesystem->path();

        server = std::make_unique<MgmtServer>();
        testsupport::serveAgent(*server);
        agent = std::make_unique<AgentServiceDriver>(*root);
        {
            // A notification that failed is tried again within a second.
            tavrin::Structs::AgentParams params;
            params.communicatorConfig.notificationInitialBackoffMS = 200;
            params.communicatorConfig.notificationMaxIntervalMS = 1000;
            // One graph makes a system trace at the next keep-alive.
            params.communicatorConfig.eventsPerSystemTrace = 1;
            params.save();
        }
        root->logAsText();
        ASSERT_TRUE(platform::writeSetting("kernel", "watch", "folder:" + scratch));
    }

    void TearDown() override {
        agent.reset(); // stops an agent a failed test left running
        if (driverLoaded) FilterUnload(L"TavrinMonitor");
        server.reset();
        scratchFilesystem.reset();
        logsFilesystem.reset();
        dataFilesystem.reset();
        root.reset();
    }

    void loadDriver() {
        ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
        driverLoaded = true;
    }

    std::string agentLog() const { return root->agentLog(); }
    size_t logged(const std::string& what) const { return occurrences(agentLog(), what); }

    // The blocked list "blacklist" with the digests of the programs, served as asset `id`.
    void serveBlockedList(const std::string& id, const std::vector<std::string>& programs) {
        std::vector<std::string> digests;
        for (const auto& program : programs) digests.push_back(digestHex(program));
        server->addAsset(id, "blacklist", mgmtserver::hashListAsset(digests));
    }

    void driverLostAndBack(bool killHost);
    void killedWhileSaving(bool newList, const std::function<bool(const std::string&)>& match);

    std::unique_ptr<MachineRoot> root;
    std::unique_ptr<testsupport::PrivateFilesystem> dataFilesystem;
    std::unique_ptr<testsupport::PrivateFilesystem> logsFilesystem;
    std::unique_ptr<testsupport::PrivateFilesystem> scratchFilesystem;
    std::string scratch;
    std::unique_ptr<MgmtServer> server;
    std::unique_ptr<AgentServiceDriver> agent;
    bool driverLoaded = false;
};

// The paths of the files under `folder` (an NT path) that a threat or a system trace names.
std::vector<std::string> pathsOf(const mgmtserver::RecordedRequest& request, const std::string& folder) {
    std::vector<std::string> paths;
    const value data = request.json().at("data");
    const value& items = data.has_field("events") ? data.at("events") : data.at("detailed_description");
    for (const value& item : items.as_array()) {
        if (!item.has_field("data") || !item.at("data").has_field("path")) continue;
        const std::string path = item.at("data").at("path").as_string();
        if (path.rfind(folder, 0) == 0) paths.push_back(path);
    }
    return paths;
}

TEST_F(AgentFaults, NotificationsMadeWhileTheServerIsDownArriveOnceItIsBackInOrderNoneTwice) {
    const std::vector<std::string> blocked = {uniqueTrue(scratch + "/blocked-1.exe"),
                                              uniqueTrue(scratch + "/blocked-2.exe")};
    const std::vector<std::string> unlisted = {testsupport::uniqueProgram(*root, "scratch/unlisted-1.exe"),
                                               testsupport::uniqueProgram(*root, "scratch/unlisted-2.exe")};
    // The probe, run until the list has reached the driver, is left out of what the test counts.
    const std::string probe = uniqueTrue(scratch + "/probe.exe");
    serveBlockedList("bl-1", {probe, blocked[0], blocked[1]});
    ASSERT_NO_FATAL_FAILURE(loadDriver());
    ASSERT_NE(agent->start(), 0);
    ASSERT_TRUE(testsupport::eventually([&] { return killedAtExec(runAndWait(probe)); })) << agentLog();
    // Every threat made so far has arrived.
    ASSERT_TRUE(testsupport::eventually([&] {
        const size_t blockedRuns = logged("Process blocked: ");
        return blockedRuns > 0 && server->requests(kThreatRoute).size() == blockedRuns;
    })) << agentLog();

    server->stop();
    const uint64_t lastBeforeDown = server->requests().back().seq;
    // Threats and process graphs, one after the other. While the server does not answer, graphs
    // wait in the agent's OS-event queue (at most two system traces wait in the notification
    // queue), so only the main loop's record of each creation is awaited here.
    std::vector<std::string> expectedThreats, expectedTraces;
    std::vector<std::unique_ptr<testsupport::ChildProcess>> runs;
    for (size_t i = 0; i < blocked.size(); ++i) {
        EXPECT_TRUE(killedAtExec(runAndWait(blocked[i])));
        expectedThreats.push_back(utf16ToUtf8(testsupport::devicePathOf(blocked[i])));
        const size_t creations = logged("Got process creation message");
        runs.push_back(testsupport::startProgram(unlisted[i]));
        ASSERT_TRUE(testsupport::eventually([&] { return logged("Got process creation message") > creations; }))
            << agentLog();
        expectedTraces.push_back(utf16ToUtf8(testsupport::devicePathOf(unlisted[i])));
    }

    server->start();
    const std::string scratchPath = utf16ToUtf8(testsupport::devicePathOf(scratch)) + "\\";
    const std::string probePath = utf16ToUtf8(testsupport::devicePathOf(probe));
    // What arrived on a route since the server went down, in the order it arrived.
    const auto arrived = [&](const std::string& route) {
        std::vector<std::string> paths;
        for (const auto& request : server->requests())
            if (request.seq > lastBeforeDown && request.route == route)
                for (auto& path : pathsOf(request, scratchPath))
                    if (path != probePath) paths.push_back(path);
        return paths;
    };
    ASSERT_TRUE(testsupport::eventually([&] {
        return arrived(kThreatRoute).size() >= expectedThreats.size() &&
               arrived(kTraceRoute).size() >= expectedTraces.size();
    })) << agentLog();
    // A few keep-alives later nothing more has come. The queue keeps the order in which the
    // notifications were made; a graph is queued some time after its log line, so the test
    // compares the order of each kind.
    const size_t keepAlives = server->requests(mgmtserver::kKeepAliveRoute).size();
    ASSERT_GE(server->waitFor(mgmtserver::kKeepAliveRoute, keepAlives + 3).size(), keepAlives + 3);
    EXPECT_EQ(arrived(kThreatRoute), expectedThreats) << agentLog();
    EXPECT_EQ(arrived(kTraceRoute), expectedTraces) << agentLog();
    agent->stop();
}

// The driver goes away (its host killed, or unloaded) while the agent runs, and comes back.
void AgentFaults::driverLostAndBack(bool killHost) {
    const std::string listed = uniqueTrue(scratch + "/listed.exe");
    const std::string unlisted = uniqueTrue(scratch + "/unlisted.exe");
    serveBlockedList("bl-1", {listed});
    ASSERT_NO_FATAL_FAILURE(loadDriver());
    ASSERT_NE(agent->start(), 0);
    ASSERT_TRUE(testsupport::eventually([&] { return killedAtExec(runAndWait(listed)); })) << agentLog();
    const size_t connected = logged("agentLoop connected to monitor");
    const size_t disconnected = logged("agentLoop disconnected from monitor");
    const size_t pushes = logged("Pushing 1 hashes to the driver again");

    if (killHost) {
        const pid_t host = testsupport::filterHostPid(L"TavrinMonitor");
        ASSERT_GT(host, 0);
        ASSERT_EQ(::kill(host, SIGKILL), 0);
    } else {
        ASSERT_EQ(FilterUnload(L"TavrinMonitor"), 0);
    }
    ASSERT_TRUE(testsupport::eventually([&] { return logged("agentLoop disconnected from monitor") > disconnected; }))
        << agentLog();
    // Without the driver the program runs.
    ASSERT_TRUE(testsupport::eventually([&] { return runAndWait(listed) == 0; }));
    ASSERT_TRUE(testsupport::eventually([] { return FilterLoad(L"TavrinMonitor") == 0; }));
    ASSERT_TRUE(testsupport::eventually([&] { return logged("agentLoop connected to monitor") > connected; }))
        << agentLog();
    EXPECT_TRUE(testsupport::eventually([&] { return killedAtExec(runAndWait(listed)); })) << agentLog();
    EXPECT_EQ(runAndWait(unlisted), 0);
    // The log may lag behind what the agent did.
    EXPECT_TRUE(testsupport::eventually([&] { return logged("Pushing 1 hashes to the driver again") > pushes; }))
        << agentLog();
    agent->stop();
}

TEST_F(AgentFaults, TheAgentReconnectsAndPushesItsListAgainAfterItsKernelHostWasKilled) { driverLostAndBack(true); }

TEST_F(AgentFaults, TheAgentReconnectsAndPushesItsListAgainAfterTheDriverWasUnloaded) { driverLostAndBack(false); }

// The agent is killed while it holds the file `match` accepts open to save it (a new list from the
// server when `newList`, else a new configuration); the next start reads what was stored, before the
// server is reachable.
void AgentFaults::killedWhileSaving(bool newList, const std::function<bool(const std::string&)>& match) {
    const std::string first = uniqueTrue(scratch + "/first.exe");
    const std::string second = uniqueTrue(scratch + "/second.exe");
    const std::string assetsFolder = dataFilesystem->path() + "/assets";
    serveBlockedList("bl-1", {first});
    ASSERT_NO_FATAL_FAILURE(loadDriver());
    const pid_t agentProcess = agent->start();
    ASSERT_NE(agentProcess, 0);
    ASSERT_TRUE(testsupport::eventually([&] { return killedAtExec(runAndWait(first)); })) << agentLog();
    ASSERT_TRUE(testsupport::eventually([&] {
        return testsupport::readFile(assetsFolder + "/assets").find("bl-1") != std::string::npos;
    }));

    {
        OpenHolder holder(dataFilesystem->path());
        holder.arm(match);
        if (newList) {
            server->removeAsset("bl-1");
            serveBlockedList("bl-2", {second});
        } else {
            // A configuration that changes a value is saved.
            server->setConfiguration(value::parse(R"({"keepAliveInterval":1,"processListRate":7})"));
        }
        ASSERT_EQ(holder.waitHeld(), agentProcess) << agentLog();
        ASSERT_EQ(::kill(agentProcess, SIGKILL), 0);
        EXPECT_EQ(agent->waitStopped().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    }

    // The stored files are whole: the list names the first asset, the configuration keeps its values.
    const value list = value::parse(testsupport::readFile(assetsFolder + "/assets"));
    EXPECT_EQ(list.at("blacklist").at("id").as_string(), "bl-1");
    EXPECT_EQ(mgmtserver::sha1Hex(testsupport::readFile(assetsFolder + "/bl-1.asset")),
              mgmtserver::sha1Hex(mgmtserver::hashListAsset({digestHex(first)})));
    {
        tavrin::Structs::AgentParams params;
        EXPECT_EQ(params.communicatorConfig.notificationInitialBackoffMS, 200u);
        EXPECT_EQ(params.keepAliveInterval, 1u);
    }

    // A driver loaded anew has no list; the agent gives it the stored one with the server down.
    server->stop();
    ASSERT_EQ(FilterUnload(L"TavrinMonitor"), 0);
    driverLoaded = false;
    ASSERT_NO_FATAL_FAILURE(loadDriver());
    ASSERT_EQ(runAndWait(first), 0);
    ASSERT_NE(agent->start(), 0);
    EXPECT_TRUE(testsupport::eventually([&] { return killedAtExec(runAndWait(first)); })) << agentLog();
    EXPECT_EQ(runAndWait(second), 0);
    EXPECT_EQ(logged("JSON format != object format"), 0u) << agentLog();
    agent->stop();
}


TEST_F(AgentFaults, KilledWhileSavingTheNewAssetDataFileTheNextStartBlocksByTheStoredList) {
    killedWhileSaving(true, [](const std::string& name) { return name == "bl-2.asset.tmp"; });
}

TEST_F(AgentFaults, KilledWhileSavingTheAssetListTheNextStartBlocksByTheStoredList) {
    killedWhileSaving(true, [](const std::string& name) { return name == "assets.tmp"; });
}

TEST_F(AgentFaults, KilledWhileSavingTheConfigurationTheNextStartReadsItWhole) {
    killedWhileSaving(false, [](const std::string& name) {
        return name.rfind("config.json.", 0) == 0 && endsWith(name, ".tmp");
    });
}

TEST_F(AgentFaults, WithTheDiskFullSavesFailNothingStoredIsLostAndTheAgentGoesOn) {
    const std::string first = uniqueTrue(scratch + "/first.exe");
    const std::string second = uniqueTrue(scratch + "/second.exe");
    const std::string data = dataFilesystem->path();
    const std::string savedList = data + "/SavedHashes.bin";
    serveBlockedList("bl-1", {first});
    ASSERT_NO_FATAL_FAILURE(loadDriver());
    ASSERT_NE(agent->start(), 0);
    ASSERT_TRUE(testsupport::eventually([&] { return killedAtExec(runAndWait(first)); })) << agentLog();
    ASSERT_TRUE(testsupport::eventually([&] {
        return testsupport::readFile(data + "/assets/assets").find("bl-1") != std::string::npos;
    }));
    // The list the store loaded is saved for the driver once more, beside the old file and moved
    // over it: a move after the disk is filled would free the old file's room for the saves below.
    ASSERT_TRUE(testsupport::eventually([&] {
        const std::string log = agentLog();
        const size_t loaded = log.find("Asset successfully loaded; id = bl-1");
        return loaded != std::string::npos &&
               log.find("Searching for threats by new executable hashes", loaded) != std::string::npos;
    })) << agentLog();
    const std::vector<std::string> stored = {data + "/assets/assets", data + "/assets/bl-1.asset", savedList,
                                             data + "/Config/config.json"};
    std::vector<std::string> before;
    for (const auto& file : stored) before.push_back(testsupport::readFile(file));
    ASSERT_FALSE(before[2].empty());

    // The data's filesystem shrinks to what it holds, and a filler takes what is left.
    struct statvfs usage {};
    ASSERT_EQ(statvfs(data.c_str(), &usage), 0);
    const uint64_t used = (usage.f_blocks - usage.f_bfree) * usage.f_frsize;
    const std::string size = "size=" + std::to_string(used + 65536);
    ASSERT_EQ(mount(nullptr, data.c_str(), nullptr, MS_REMOUNT, size.c_str()), 0) << strerror(errno);
    const std::string filler = data + "/filler";
    {
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }

    // A new list, longer than the one saved (so that it needs more room than that one frees).
    std::vector<std::string> digests = {digestHex(second)};
    for (int i = 0; i < 400; ++i) digests.push_back(mgmtserver::sha1Hex("filler digest " + std::to_string(i)));
    server->removeAsset("bl-1");
    server->addAsset("bl-2", "blacklist", mgmtserver::hashListAsset(digests));
    server->setConfiguration(value::parse(R"({"keepAliveInterval":1,"processListRate":7})"));
    // The driver gets it all the same, and the agent goes on keeping alive.
    ASSERT_TRUE(testsupport::eventually([&] { return killedAtExec(runAndWait(second)); })) << agentLog();
    ASSERT_TRUE(testsupport::eventually([&] {
        return logged("Failed to write asset file") > 0 && logged("Failed to query SavedHashesPath") > 0 &&
               logged("Failed to write PersistentJson, the previous content stays") > 0;
    })) << agentLog();
    const size_t keepAlives = server->requests(mgmtserver::kKeepAliveRoute).size();
    ASSERT_GE(server->waitFor(mgmtserver::kKeepAliveRoute, keepAlives + 2).size(), keepAlives + 2);
    for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(testsupport::readFile(stored[i]), before[i]) << stored[i];
    EXPECT_EQ(runAndWait(first), 0);

    // The agent stops as usual, the disk still full: a keep-alive that found room again would store
    // the new list. With room again, its next start applies the list it stored.
    agent->stop();
    std::filesystem::remove(filler);
    server->stop();
    ASSERT_EQ(FilterUnload(L"TavrinMonitor"), 0);
    driverLoaded = false;
    ASSERT_NO_FATAL_FAILURE(loadDriver());
    ASSERT_NE(agent->start(), 0);
    EXPECT_TRUE(testsupport::eventually([&] { return killedAtExec(runAndWait(first)); })) << agentLog();
    EXPECT_EQ(runAndWait(second), 0);
    agent->stop();
}

} // namespace
