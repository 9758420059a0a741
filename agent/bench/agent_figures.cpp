// Figures of the agent program Corvane.exe (a benchmark program, not a test), each on one line;
// a figure that has a goal ends with "met" or "not met".
//
//   agent_figures memory     RSS and PSS of the agent, registered and connected to the driver, after
//                            --idle-seconds idle. Goal: RSS at most 20 MiB.
//   agent_figures rate       process notifications per second from the driver to the server's record:
//                            --count simulated creations of distinct images, the driver's code in this
//                            process, each with a small live parent (exec_launcher).
//   agent_figures burst      the agent idle (--idle-seconds, the memory figure), then --burst execs of
//                            new content as fast as they go, from a small parent, through the kernel
//                            host watching a scratch filesystem of this program's own; the creation
//                            graphs that reach the server (waited for up to --drain-seconds after the
//                            burst). Goals: every graph at the server; the agent's RSS a minute after
//                            the last one arrived at most 1.5 x its idle RSS.
//   agent_figures serverdown the same burst with the management server down: how much the agent's RSS
//                            grows (a figure).
//   agent_figures latency    exec of a listed program to the threat recorded at the server: min and
//                            median over --runs runs, each of a listed program of its own.
//   agent_figures attack     another account ("nobody") runs a listed program in three shell loops
//                            for --attack-seconds, with the server up, then again with it down (back
//                            once the attack ends): refused execs, threats at the server, the agent's
//                            RSS before, at its peak and in the minute after, and how long its stop
//                            then takes. Goals: peak RSS under 150 MiB; RSS back to at most 1.5 x its
//                            idle RSS within a minute.
//   agent_figures sparsestop another account's shell runs a listed program in a loop while the
//                            shell's image name holds a 4 GiB sparse file, touched every 0.3 s; after
//                            --sparse-seconds the agent is stopped. Goal: the stop within 30 s.
//   agent_figures [all]      rate, burst (with the memory figure), serverdown, latency, attack,
//                            sparsestop.
//
// Options and defaults: --idle-seconds 60, --count 2000, --burst 10000, --drain-seconds 150 (a
// flush of the last few graphs may wait for the agent's two-minute timer), --after-seconds 60,
// --runs 20, --attack-seconds 60, --sparse-seconds 20. memory, burst, serverdown, latency, attack
// and sparsestop need root (fanotify, another account).
//
// Each figure runs on a machine root of its own made by machine_setup, with the stand-in management
// server in this process (a keep-alive every second) and the agent started as the service
// "TavrinAgent". SIGINT, SIGTERM and SIGHUP stop the agent, unload the driver and remove the root.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/testsupport/AgentMachine.h"
#include "agent/testsupport/AgentServiceDriver.h"
#include "agent/testsupport/KernelSide.h"
#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/ExecLauncher.h"
#include "platform/testsupport/OnTermination.h"
#include "platform/testsupport/PrivateFilesystem.h"
#include "tools/mgmt-server/MgmtServer.h"
#include "tools/mgmt-server/Signing.h"
#include "host/machine.h"
#include "windows.h"

namespace {

using Clock = std::chrono::steady_clock;
using mgmtserver::MgmtServer;
using web::json::value;

constexpr double kIdleGoalMiB = 20;
constexpr double kAfterBurstFactor = 1.5;
constexpr double kAttackPeakGoalMiB = 150;
constexpr double kStopGoalSeconds = 30;
// A stop that takes longer is cut short (the agent is killed) and reported as such.
constexpr int kStopGiveUpSeconds = 300;

struct Options {
    int idleSeconds = 60;
    int count = 2000;
    int burst = 10000;
    int drainSeconds = 150;
    int afterSeconds = 60;
    int runs = 20;
    int attackSeconds = 60;
    int sparseSeconds = 20;
};

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

double mib(long kb) { return static_cast<double>(kb) / 1024.0; }

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Process-creation edges (one per creation graph) in the system traces recorded from `from` on;
// `from` moves past them.
size_t creationEdges(const MgmtServer& server, size_t& from) {
    size_t edges = 0;
    const auto traces = server.requests(testsupport::kTraceRoute);
    for (; from < traces.size(); ++from) {
        try {
            const value body = value::parse(traces[from].body);
            for (const value& e : body.at("data").at("events").as_array())
                if (e.at("event_type").as_string() == "edge.win.process.creation") ++edges;
        } catch (const std::exception&) {
        }
    }
    return edges;
}

// Whether the process has ended and waits to be reaped.
bool zombie(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    return !(in >> pidText >> name >> state) || state == "Z" || state == "X";
}

// A machine whose driver watches a scratch filesystem of this program's own, with the agent
// running as its service and connected to the driver; all of it undone at the end or on a signal.
class WatchedMachine {
public:
    WatchedMachine() {
        scratch_ = machine_.driveC() + "/scratch";
        removeRoot_ = std::make_unique<testsupport::OnTermination>(machine_.path(), std::vector<std::string>{scratch_});
        filesystem_ = std::make_unique<testsupport::PrivateFilesystem>(scratch_);
    }
    ~WatchedMachine() {
        if (agent_) machine_.stopAgent();
        if (loaded_) FilterUnload(L"TavrinMonitor");
    }

    testsupport::AgentMachine& machine() { return machine_; }
    MgmtServer& server() { return machine_.server(); }
    const std::string& scratch() const { return scratch_; }
    pid_t agent() const { return agent_; }

    // Loads the driver watching the scratch folder, starts the agent and waits until it has
    // registered and connected to the driver.
    void start() {
        if (!platform::writeSetting("kernel", "watch", "folder:" + scratch_)) die("cannot set the watch");
        if (FilterLoad(L"TavrinMonitor") != 0) die("the driver did not load");
        loaded_ = true;
        unload_ = std::make_unique<testsupport::OnTermination>([] { FilterUnload(L"TavrinMonitor"); });
        std::string error;
        const pid_t pid = machine_.startAgent(&error);
        if (pid == 0) die(error);
        agent_ = pid;
        endAgent_ = std::make_unique<testsupport::OnTermination>([pid] { kill(pid, SIGKILL); });
        if (!machine_.waitAgentConnected()) die("the agent did not connect to the driver");
        if (!testsupport::sameMountNamespace(pid))
            std::printf("note: the agent does not see the benchmark's scratch filesystem\n");
    }

    testsupport::ResidentSize agentSize() const {
        const testsupport::ResidentSize size = testsupport::residentSize(agent_);
        if (size.rssKb < 0) die("cannot read the agent's memory");
        return size;
    }

    // Every account may write and run programs in the scratch folder.
    void openScratchToEveryone() { ::chmod(scratch_.c_str(), 01777); }

    // Asks the service manager to stop the agent and waits until its process has ended: the
    // seconds that took, or -1 when it had not ended after kStopGiveUpSeconds (it is killed then).
    double stopAgentTimed() {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = manager ? OpenServiceW(manager, L"TavrinAgent", SERVICE_ALL_ACCESS) : nullptr;
        if (!service) die("cannot open the agent's service");
        const auto asked = Clock::now();
        SERVICE_STATUS status{};
        const bool sent = ControlService(service, SERVICE_CONTROL_STOP, &status);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        if (!sent) die("ControlService STOP failed");
        const pid_t pid = agent_;
        agent_ = 0;
        while (::kill(pid, 0) == 0 && !zombie(pid)) {
            if (Clock::now() - asked > std::chrono::seconds(kStopGiveUpSeconds)) {
                ::kill(pid, SIGKILL);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return secondsSince(asked);
    }

private:
    testsupport::AgentMachine machine_;
    std::string scratch_;
    std::unique_ptr<testsupport::OnTermination> removeRoot_;
    std::unique_ptr<testsupport::PrivateFilesystem> filesystem_;
    bool loaded_ = false;
    std::unique_ptr<testsupport::OnTermination> unload_;
    pid_t agent_ = 0;
    std::unique_ptr<testsupport::OnTermination> endAgent_;
};

// The agent's RSS sampled every 100 ms on a thread of its own, for the peak.
class RssSampler {
public:
    explicit RssSampler(pid_t pid) : pid_(pid), thread_([this] {
        while (!stop_) {
            peakKb_ = std::max<long>(peakKb_, testsupport::residentSize(pid_).rssKb);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }) {}
    ~RssSampler() {
        stop_ = true;
        thread_.join();
    }
    long peakKb() const { return peakKb_; }

private:
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<long> peakKb_{0};
    std::thread thread_;
};

// A copy of the system's small program with 16 bytes of its own at the end, where a burst writes
// new content before every exec.
std::string burstImage(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file("/bin/true", path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) + 16);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
}

struct BurstResult {
    long execs = 0;
    double seconds = 0;
    long failed = 0;
    long waited = 0;         // rewrites that found the program still kept from writes by its last run
    double longestWait = 0;  // seconds
};

// `count` execs of new content by exec_launcher (a small parent), as fast as they go.
BurstResult runBurst(int count, const std::string& image) {
    testsupport::ChildProcess launcher({testsupport::binPath("exec_launcher"), "burst", std::to_string(count), image});
    BurstResult result;
    // The launcher tells its first failures before its result.
    for (;;) {
        const auto line = launcher.readLine(std::chrono::seconds(3600));
        if (!line) die("the burst did not complete");
        if (std::sscanf(line->c_str(), "%ld %lf %ld %ld %lf", &result.execs, &result.seconds, &result.failed,
                        &result.waited, &result.longestWait) == 5)
            break;
        std::fprintf(stderr, "%s\n", line->c_str());
    }
    launcher.wait();
    return result;
}

double idleFigure(WatchedMachine& machine, int idleSeconds) {
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const testsupport::ResidentSize size = machine.agentSize();
    std::printf("agent idle memory: RSS %.1f MiB, PSS %.1f MiB (Corvane.exe registered, connected to the driver, %d s "
                "idle); goal RSS at most %.0f MiB: %s\n",
                mib(size.rssKb), mib(size.pssKb), idleSeconds, kIdleGoalMiB,
                mib(size.rssKb) <= kIdleGoalMiB ? "met" : "not met");
    std::fflush(stdout);
    return mib(size.rssKb);
}

void memoryFigure(const Options& options) {
    WatchedMachine machine;
    machine.start();
    idleFigure(machine, options.idleSeconds);
}

void burstFigure(const Options& options) {
    WatchedMachine machine;
    // The same burst where nobody watches: the rate the execs themselves set.
    const std::string unwatchedImage = burstImage(machine.machine().driveC() + "/unwatched/burst.exe");
    const std::string image = burstImage(machine.scratch() + "/burst.exe");
    machine.start();
    const double idleMiB = idleFigure(machine, options.idleSeconds);

    const BurstResult alone = runBurst(std::min(options.burst, 2000), unwatchedImage);
    size_t from = 0;
    creationEdges(machine.server(), from); // what came before is not the burst's
    if (from != 0) std::printf("note: %zu system traces arrived before the burst\n", from);

    BurstResult burst;
    long peakKb = 0;
    {
        RssSampler sampler(machine.agent());
        burst = runBurst(options.burst, image);
        const auto ended = Clock::now();
        size_t graphs = 0;
        auto lastArrival = ended;
        const auto deadline = ended + std::chrono::seconds(options.drainSeconds);
        while (graphs < static_cast<size_t>(burst.execs - burst.failed) && Clock::now() < deadline) {
            const size_t more = creationEdges(machine.server(), from);
            if (more) lastArrival = Clock::now();
            graphs += more;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        peakKb = sampler.peakKb();
        const long expected = burst.execs - burst.failed;
        std::printf("burst: %ld execs of new content in %.2f s (%.0f/s; the same execs unwatched %.0f/s%s); creation "
                    "graphs at the server: %zu of %ld, the last %.1f s after the burst; goal all: %s\n",
                    burst.execs, burst.seconds, burst.execs / burst.seconds, alone.execs / alone.seconds,
                    burst.failed ? (", " + std::to_string(burst.failed) + " execs failed").c_str() : "", graphs,
                    expected, std::chrono::duration<double>(lastArrival - ended).count(),
                    graphs >= static_cast<size_t>(expected) && burst.failed == 0 ? "met" : "not met");
        // A rewrite right after a run finds the program kept from writes while a reader of that
        // run's /proc files (the agent, the kernel host) holds its address space.
        std::printf("burst: %ld rewrites waited for the last run's hold on the program to go, the longest %.2f ms\n",
                    burst.waited, burst.longestWait * 1e3);
        std::fflush(stdout);
    }

    // Memory after the burst has drained (the last graph at the server, or the wait given up).
    const double atDrain = mib(machine.agentSize().rssKb);
    const double limit = kAfterBurstFactor * idleMiB;
    double firstUnder = -1;
    const auto drained = Clock::now();
    for (int s = 1; s <= options.afterSeconds; ++s) {
        std::this_thread::sleep_for(drained + std::chrono::seconds(s) - Clock::now());
        if (firstUnder < 0 && mib(machine.agentSize().rssKb) <= limit) firstUnder = s;
    }
    const double after = mib(machine.agentSize().rssKb);
    std::printf("agent memory after the burst: RSS peak %.1f MiB, at drain %.1f MiB, %d s later %.1f MiB (at most %.1f "
                "MiB %s); goal at most %.1f x idle (%.1f MiB) = %.1f MiB: %s\n",
                mib(peakKb), atDrain, options.afterSeconds, after, limit,
                firstUnder < 0 ? "at no time" : ("from " + std::to_string(static_cast<int>(firstUnder)) + " s on").c_str(),
                kAfterBurstFactor, idleMiB, limit, after <= limit ? "met" : "not met");
    std::fflush(stdout);
}

void serverDownFigure(const Options& options) {
    WatchedMachine machine;
    const std::string image = burstImage(machine.scratch() + "/burst.exe");
    machine.start();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double before = mib(machine.agentSize().rssKb);
    machine.server().stop();
    BurstResult burst;
    long peakKb = 0;
    double after = 0;
    {
        RssSampler sampler(machine.agent());
        burst = runBurst(options.burst, image);
        // What the agent holds once it has taken every notification.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        peakKb = sampler.peakKb();
        after = mib(machine.agentSize().rssKb);
    }
    machine.server().start();
    std::printf("server down during a burst of %ld execs of new content (%.0f/s): agent RSS before %.1f MiB, peak %.1f "
                "MiB, 10 s after the burst %.1f MiB; growth %.1f MiB\n",
                burst.execs, burst.execs / burst.seconds, before, mib(peakKb), after, mib(peakKb) - before);
    std::fflush(stdout);
}

void rateFigure(const Options& options) {
    testsupport::AgentMachine machine;
    testsupport::OnTermination removeRoot(machine.path(), {});
    // This process plays the kernel host: the driver's code serves its port, processes are simulated.
    testsupport::InProcessDriver driver;
    if (driver.load() != 0) die("the driver did not load");
    std::string error;
    const pid_t agent = machine.startAgent(&error);
    if (agent == 0) die(error);
    testsupport::OnTermination endAgent([agent] { kill(agent, SIGKILL); });
    const auto connected = Clock::now() + std::chrono::seconds(30);
    while (!testsupport::notificationsClientConnected()) {
        if (Clock::now() > connected) die("the agent did not connect to the driver");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The parent of every creation: a live process of a small image, as a shell would be.
    testsupport::ExecLauncher parent;
    if (!parent.started()) die("exec_launcher did not start");
    const uint32_t parentPid = static_cast<uint32_t>(parent.pid());
    std::vector<std::string> images;
    std::filesystem::create_directories(machine.driveC() + "/bench");
    for (int i = 0; i < options.count; ++i) {
        images.push_back(machine.driveC() + "/bench/image" + std::to_string(i) + ".exe");
        std::ofstream(images.back(), std::ios::binary) << "image " << i;
    }
    constexpr uint32_t kFirstPid = 4000000;

    const auto start = Clock::now();
    for (int i = 0; i < options.count; ++i) driver.create(kFirstPid + i, parentPid, images[i]);
    const auto handedOver = Clock::now();
    size_t seen = 0, from = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(options.drainSeconds);
    while (seen < static_cast<size_t>(options.count) && Clock::now() < deadline) {
        seen += creationEdges(machine.server(), from);
        if (seen < static_cast<size_t>(options.count)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double total = secondsSince(start);
    const double driverSide = std::chrono::duration<double>(handedOver - start).count();
    std::printf("agent notification rate: %.0f process notifications/s driver to server record (%zu of %d graphs "
                "recorded in %.2f s; the agent took them from the driver at %.0f/s; parent exec_launcher)\n",
                seen / total, seen, options.count, total, options.count / driverSide);
    std::fflush(stdout);
    machine.stopAgent();
    driver.unload();
}

void latencyFigure(const Options& options) {
    WatchedMachine machine;
    // A listed program of its own for each run (the first one for the probe): refused execs of one
    // program from one parent within a few seconds are one threat, and every run must make one.
    std::vector<std::string> listed;
    std::vector<std::string> digests;
    for (int i = 0; i <= options.runs; ++i) {
        listed.push_back(testsupport::uniqueTrue(machine.scratch() + "/listed-" + std::to_string(i) + ".exe"));
        digests.push_back(mgmtserver::sha1Hex(testsupport::readFile(listed.back())));
    }
    machine.server().addAsset("bl-1", "blacklist", mgmtserver::hashListAsset(digests));
    machine.start();
    testsupport::ExecLauncher launcher;
    if (!launcher.started()) die("exec_launcher did not start");
    auto killedAtExec = [&](const std::string& program) {
        int status = 0;
        launcher.exec(program, &status);
        return testsupport::killedAtExec(status);
    };
    const auto applied = Clock::now() + std::chrono::seconds(60);
    while (!killedAtExec(listed[0])) {
        if (Clock::now() > applied) die("the blocked list did not reach the driver");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The threats of the runs so far arrive first.
    const std::string& threat = testsupport::kThreatRoute;
    if (machine.server().waitFor(threat, 1, std::chrono::seconds(60)).empty()) die("no threat arrived");
    size_t before = 0;
    for (size_t now = machine.server().requests(threat).size(); now != before;
         now = machine.server().requests(threat).size()) {
        before = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    std::vector<double> latencies;
    for (int i = 1; i <= options.runs; ++i) {
        const auto exec = std::chrono::system_clock::now();
        if (!killedAtExec(listed[i])) die("the listed program ran");
        const auto threats = machine.server().waitFor(threat, before + 1, std::chrono::seconds(60));
        if (threats.size() < before + 1) die("a threat did not arrive");
        latencies.push_back(std::chrono::duration<double, std::milli>(threats[before].time - exec).count());
        before = threats.size();
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("road latency: exec of a listed program (parent exec_launcher) to threat recorded at the server: min "
                "%.1f ms, median %.1f ms (%d runs)\n",
                latencies.front(), latencies[latencies.size() / 2], options.runs);
    std::fflush(stdout);
}

// A child process of the account "nobody" running a shell script.
std::unique_ptr<testsupport::ChildProcess> asNobody(const std::string& shell, const std::string& script,
                                                    bool captureOutput = false) {
    testsupport::ChildProcess::Options options;
    options.captureOutput = captureOutput;
    options.user = testsupport::nobodyUid();
    options.group = testsupport::nobodyGid();
    auto child = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{shell, "-c", script}, options);
    if (!child->started()) die("cannot start a program as nobody");
    return child;
}

// A listed program in the scratch folder, its blocked list served, the agent started and the list
// applied (root's runs of the program are refused).
std::string startWithListedProgram(WatchedMachine& machine) {
    machine.openScratchToEveryone();
    const std::string listed = testsupport::uniqueTrue(machine.scratch() + "/listed.exe");
    machine.server().addAsset("bl-1", "blacklist",
                              mgmtserver::hashListAsset({mgmtserver::sha1Hex(testsupport::readFile(listed))}));
    machine.start();
    const auto applied = Clock::now() + std::chrono::seconds(60);
    while (!testsupport::killedAtExec(testsupport::runAndWait(listed))) {
        if (Clock::now() > applied) die("the blocked list did not reach the driver");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return listed;
}

void attackFigure(const Options& options, bool serverDown) {
    WatchedMachine machine;
    const std::string listed = startWithListedProgram(machine);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double idleMiB = mib(machine.agentSize().rssKb);
    if (serverDown) machine.server().stop();
    const size_t threatsBefore = machine.server().requests(testsupport::kThreatRoute).size();

    long refused = 0;
    long peakKb = 0;
    {
        RssSampler sampler(machine.agent());
        std::vector<std::unique_ptr<testsupport::ChildProcess>> loops;
        for (int i = 0; i < 3; ++i)
            loops.push_back(asNobody("/bin/sh",
                                     "trap 'echo $i; exit 0' TERM; i=0; while :; do " + listed +
                                         " 2>/dev/null; i=$((i+1)); done",
                                     true));
        std::this_thread::sleep_for(std::chrono::seconds(options.attackSeconds));
        for (auto& loop : loops) loop->signal(SIGTERM);
        for (auto& loop : loops) {
            const auto line = loop->readLine(std::chrono::seconds(30));
            if (line) refused += std::atol(line->c_str());
            loop->wait(std::chrono::seconds(10));
        }
        peakKb = sampler.peakKb();
    }
    if (serverDown) machine.server().start();

    // The minute after the attack.
    const double limit = kAfterBurstFactor * idleMiB;
    double firstUnder = -1;
    const auto ended = Clock::now();
    for (int s = 1; s <= options.afterSeconds; ++s) {
        std::this_thread::sleep_for(ended + std::chrono::seconds(s) - Clock::now());
        if (firstUnder < 0 && mib(machine.agentSize().rssKb) <= limit) firstUnder = s;
    }
    const double after = mib(machine.agentSize().rssKb);
    const size_t threats = machine.server().requests(testsupport::kThreatRoute).size() - threatsBefore;
    const double stop = machine.stopAgentTimed();
    std::printf("attack, server %s%s: %ld refused execs in %d s by three shell loops of another account (%.0f/s); "
                "threats at the server %zu; agent RSS idle %.1f MiB, peak %.1f MiB, %d s after the attack %.1f MiB "
                "(at most %.1f MiB %s); stop then took %s; goal peak under %.0f MiB: %s; goal at most %.1f x idle "
                "within a minute: %s\n",
                serverDown ? "down" : "up", serverDown ? " (back when the attack ended)" : "", refused,
                options.attackSeconds, refused / static_cast<double>(options.attackSeconds), threats, idleMiB,
                mib(peakKb), options.afterSeconds, after, limit,
                firstUnder < 0 ? "at no time" : ("from " + std::to_string(static_cast<int>(firstUnder)) + " s on").c_str(),
                stop < 0 ? ("more than " + std::to_string(kStopGiveUpSeconds) + " s (killed)").c_str()
                         : (std::to_string(stop).substr(0, 5) + " s").c_str(),
                kAttackPeakGoalMiB, mib(peakKb) < kAttackPeakGoalMiB ? "met" : "not met", kAfterBurstFactor,
                firstUnder >= 0 ? "met" : "not met");
    std::fflush(stdout);
}

void sparseStopFigure(const Options& options) {
    WatchedMachine machine;
    const std::string listed = startWithListedProgram(machine);
    const std::string shell = machine.scratch() + "/sh-copy";
    const std::string sparse = machine.scratch() + "/sparse";
    if (asNobody("/bin/sh", "cp /bin/sh " + shell)->wait(std::chrono::seconds(30)) != 0) die("cannot copy the shell");
    const size_t threatsBefore = machine.server().requests(testsupport::kThreatRoute).size();
    auto loop = asNobody(shell, "while :; do " + listed + " 2>/dev/null; done");
    // Once the loop's shell runs, the name of its image goes to a 4 GiB sparse file, touched every 0.3 s.
    const auto running = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::error_code error;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(loop->pid()) + "/exe", error).string() == shell) break;
        if (Clock::now() > running) die("the attack's shell did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (asNobody("/bin/sh", "truncate -s 4G " + sparse + " && mv " + sparse + " " + shell)->wait(std::chrono::seconds(30)) !=
        0)
        die("cannot put the sparse file at the shell's name");
    auto toucher = asNobody("/bin/sh", "while :; do touch " + shell + "; sleep 0.3; done");
    std::this_thread::sleep_for(std::chrono::seconds(options.sparseSeconds));
    const size_t threats = machine.server().requests(testsupport::kThreatRoute).size() - threatsBefore;
    const double stop = machine.stopAgentTimed();
    std::printf("sparse-file attack: another account's shell runs a listed program in a loop with a 4 GiB sparse file "
                "at its image's name, touched every 0.3 s; after %d s (%zu threats at the server) the agent's stop "
                "took %s; goal within %.0f s: %s\n",
                options.sparseSeconds, threats,
                stop < 0 ? ("more than " + std::to_string(kStopGiveUpSeconds) + " s (killed)").c_str()
                         : (std::to_string(stop).substr(0, 5) + " s").c_str(),
                kStopGoalSeconds, stop >= 0 && stop <= kStopGoalSeconds ? "met" : "not met");
    std::fflush(stdout);
}

int intOption(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 && argv[1][0] != '-' ? argv[1] : "all";
    Options options;
    options.idleSeconds = intOption(argc, argv, "--idle-seconds", options.idleSeconds);
    options.count = intOption(argc, argv, "--count", options.count);
    options.burst = intOption(argc, argv, "--burst", options.burst);
    options.drainSeconds = intOption(argc, argv, "--drain-seconds", options.drainSeconds);
    options.afterSeconds = intOption(argc, argv, "--after-seconds", options.afterSeconds);
    options.runs = intOption(argc, argv, "--runs", options.runs);
    options.attackSeconds = intOption(argc, argv, "--attack-seconds", options.attackSeconds);
    options.sparseSeconds = intOption(argc, argv, "--sparse-seconds", options.sparseSeconds);
    const std::vector<std::string> modes = {"all",     "memory", "rate",      "burst", "serverdown",
                                            "latency", "attack", "sparsestop"};
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) {
        std::fprintf(stderr, "usage: agent_figures [memory|rate|burst|serverdown|latency|attack|sparsestop|all] "
                             "[--idle-seconds N] [--count N] [--burst N] [--drain-seconds N] [--after-seconds N] "
                             "[--runs N] [--attack-seconds N] [--sparse-seconds N]\n");
        return 2;
    }
    const bool root = geteuid() == 0;
    auto needsRoot = [&](const char* figure) {
        if (!root) std::printf("%s: skipped (needs root: the driver's process events)\n", figure);
        return root;
    };
    try {
        if (mode == "all" || mode == "rate") rateFigure(options);
        if (mode == "memory" && needsRoot("agent idle memory")) memoryFigure(options);
        if ((mode == "all" || mode == "burst") && needsRoot("burst")) burstFigure(options);
        if ((mode == "all" || mode == "serverdown") && needsRoot("server down during a burst")) serverDownFigure(options);
        if ((mode == "all" || mode == "latency") && needsRoot("road latency")) latencyFigure(options);
        if ((mode == "all" || mode == "attack") && needsRoot("attack")) {
            attackFigure(options, false);
            attackFigure(options, true);
        }
        if ((mode == "all" || mode == "sparsestop") && needsRoot("sparse-file attack")) sparseStopFigure(options);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "agent_figures: %s\n", e.what());
        return 1;
    }
    return 0;
}
