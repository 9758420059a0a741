// Figures of the agent program Corvane.exe (a benchmark program, not a test), each on one line:
//
//   agent_figures memory  [--idle-seconds N]  RSS and PSS of the running agent after registration and
//                                             N seconds idle (default 60)
//   agent_figures rate    [--count N]         process notifications per second from the driver to the
//                                             server's record (N distinct images, default 2000)
//   agent_figures latency [--runs N]          exec of a listed program to the threat recorded at the
//                                             server: min and median over N runs (default 20; root)
//   agent_figures                             all three
//
// Each figure runs on a machine root of its own made by machine_setup, with the stand-in management
// server in this process and the agent started as the service "TavrinAgent".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentCore.h"
#include "agent/testsupport/AgentServiceDriver.h"
#include "agent/testsupport/KernelSide.h"
#include "platform/testsupport/PrivateFilesystem.h"
#include "tools/mgmt-server/MgmtServer.h"
#include "tools/mgmt-server/Signing.h"
#include "host/machine.h"
#include "windows.h"

namespace {

using Clock = std::chrono::steady_clock;
using mgmtserver::MgmtServer;
using web::json::value;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "agent_figures: %s\n", what.c_str());
    std::exit(1);
}

// A machine with the stand-in server and the agent service pointed at it (stopped at the end).
struct Machine {
    testsupport::MachineRoot root;
    MgmtServer server;
    testsupport::AgentServiceDriver agent{root};

    Machine() { testsupport::serveAgent(server); }

    DWORD startAgent() {
        const pid_t pid = agent.start();
        if (pid == 0) die("the agent service did not start");
        if (server.waitFor(mgmtserver::kKeepAliveRoute, 2, std::chrono::seconds(60)).size() < 2)
            die("the agent did not register and keep alive");
        return static_cast<DWORD>(pid);
    }
};

// "Rss:" and "Pss:" of /proc/<pid>/smaps_rollup, in kB.
std::pair<long, long> residentKb(DWORD pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long kb = 0, rss = -1, pss = -1;
    std::string unit;
    while (in >> key) {
        if (key == "Rss:" && in >> kb >> unit) rss = kb;
        else if (key == "Pss:" && in >> kb >> unit) pss = kb;
        else in.ignore(1 << 16, '\n');
    }
    return {rss, pss};
}

void memoryFigure(int idleSeconds) {
    Machine machine;
    const bool driver = FilterLoad(L"TavrinMonitor") == 0;
    const DWORD pid = machine.startAgent();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const auto [rss, pss] = residentKb(pid);
    if (rss < 0) die("cannot read the agent's memory");
    std::printf("agent idle memory: RSS %.1f MiB, PSS %.1f MiB (Corvane.exe registered, %d s idle%s; goal RSS <= 20 MiB)\n",
                rss / 1024.0, pss / 1024.0, idleSeconds, driver ? ", driver loaded" : ", no driver");
    if (driver) FilterUnload(L"TavrinMonitor");
}

// Process-creation edges in the system traces recorded from `from` on; `from` moves past them.
size_t creationEdges(const MgmtServer& server, size_t& from) {
    size_t edges = 0;
    const auto traces = server.requests("/notification/system-trace");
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

void rateFigure(int count) {
    Machine machine;
    // This process plays the kernel host: the driver's code serves its port, processes are simulated.
    testsupport::InProcessDriver driver;
    if (driver.load() != 0) die("the driver did not load");
    machine.startAgent();
    const auto connected = Clock::now() + std::chrono::seconds(30);
    while (!testsupport::notificationsClientConnected()) {
        if (Clock::now() > connected) die("the agent did not connect to the driver");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> images;
    for (int i = 0; i < count; ++i)
        images.push_back(machine.root.writeFile("bench/image" + std::to_string(i) + ".exe", "image " + std::to_string(i)));
    constexpr uint32_t kFirstPid = 4000000;
    const uint32_t parent = static_cast<uint32_t>(getpid());

    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) driver.create(kFirstPid + i, parent, images[i]);
    const auto handedOver = Clock::now();
    size_t seen = 0, from = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (seen < static_cast<size_t>(count) && Clock::now() < deadline) {
        seen += creationEdges(machine.server, from);
        if (seen < static_cast<size_t>(count)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    const double driverSide = std::chrono::duration<double>(handedOver - start).count();
    std::printf("agent notification rate: %.0f process notifications/s driver to server record (%zu of %d graphs "
                "recorded in %.2f s; the agent took them from the driver at %.0f/s)\n",
                seen / total, seen, count, total, count / driverSide);
    driver.unload();
}

void latencyFigure(int runs) {
    if (geteuid() != 0) {
        std::printf("road latency: skipped (needs root: the driver's process events)\n");
        return;
    }
    Machine machine;
    const std::string scratch = machine.root.driveC() + "/scratch";
    testsupport::PrivateFilesystem filesystem{scratch};
    const std::string listed = testsupport::uniqueTrue(scratch + "/listed.exe");
    machine.server.addAsset("bl-1", "blacklist",
                            mgmtserver::hashListAsset({mgmtserver::sha1Hex(testsupport::readFile(listed))}));
    if (!platform::writeSetting("kernel", "watch", "folder:" + scratch)) die("cannot set the watch");
    if (FilterLoad(L"TavrinMonitor") != 0) die("the driver did not load");
    machine.startAgent();
    const auto applied = Clock::now() + std::chrono::seconds(60);
    while (!testsupport::killedAtExec(testsupport::runAndWait(listed))) {
        if (Clock::now() > applied) die("the blocked list did not reach the driver");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The threats of the runs so far arrive first.
    const std::string& threat = testsupport::kThreatRoute;
    if (machine.server.waitFor(threat, 1, std::chrono::seconds(60)).empty()) die("no threat arrived");
    size_t before = 0;
    for (size_t now = machine.server.requests(threat).size(); now != before;
         now = machine.server.requests(threat).size()) {
        before = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    std::vector<double> latencies;
    for (int i = 0; i < runs; ++i) {
        const auto exec = std::chrono::system_clock::now();
        if (!testsupport::killedAtExec(testsupport::runAndWait(listed))) die("the listed program ran");
        const auto threats = machine.server.waitFor(threat, before + 1, std::chrono::seconds(60));
        if (threats.size() < before + 1) die("a threat did not arrive");
        latencies.push_back(std::chrono::duration<double, std::milli>(threats[before].time - exec).count());
        before = threats.size();
    }
    FilterUnload(L"TavrinMonitor");
    std::sort(latencies.begin(), latencies.end());
    std::printf("road latency: exec of a listed program to threat recorded at the server: min %.1f ms, median %.1f ms "
                "(%d runs)\n",
                latencies.front(), latencies[latencies.size() / 2], runs);
}

int intOption(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 && argv[1][0] != '-' ? argv[1] : "all";
    const int idle = intOption(argc, argv, "--idle-seconds", 60);
    const int count = intOption(argc, argv, "--count", 2000);
    const int runs = intOption(argc, argv, "--runs", 20);
    if (mode != "all" && mode != "memory" && mode != "rate" && mode != "latency") {
        std::fprintf(stderr, "usage: agent_figures [memory|rate|latency] [--idle-seconds N] [--count N] [--runs N]\n");
        return 2;
    }
    if (mode == "all" || mode == "memory") memoryFigure(idle);
    if (mode == "all" || mode == "rate") rateFigure(count);
    if (mode == "all" || mode == "latency") latencyFigure(runs);
    return 0;
}
