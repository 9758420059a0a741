// What a hostile management server costs the agent program Corvane.exe (a benchmark program, not a
// test): the agent runs as the service "TavrinAgent" of a machine root made by machine_setup, the
// stand-in server in this process answers one request with the scenario's reply, and the program
// prints, per scenario, one line: the agent's peak resident memory (VmHWM), how long a service stop
// took from the request to the process's end, the bytes the server sent, and what else the scenario
// watches.
//
//   hostile_server json8        a keep-alive reply of 8 MiB of JSON (Content-Length)
//   hostile_server json32       the same, 32 MiB
//   hostile_server jsonlimit    the same, just under the limit of a JSON reply (2 MiB): read and parsed
//   hostile_server chunked      a keep-alive reply that never ends, in chunks of 64 KiB (up to 1.5 GiB)
//   hostile_server giantchunk   a keep-alive reply of one chunk of 1 GiB
//   hostile_server update       a software update whose absolute URL serves 1.6 GB: the keep-alives
//                               during the download, then a stop
//   hostile_server              all of them
//
// With --log, the agent's WARN and ERROR lines are printed before each scenario's line.
// The stop comes `--stop-after` milliseconds (default 1000) after the server began to answer.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "agent/testsupport/AgentServiceDriver.h"
#include "tools/mgmt-server/MgmtServer.h"
#include "windows.h"

namespace {

using Clock = std::chrono::steady_clock;
using mgmtserver::MgmtServer;
using mgmtserver::Reply;
using web::json::value;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "hostile_server: %s\n", what.c_str());
    std::exit(1);
}

// "VmHWM:" of /proc/<pid>/status in kB; -1 once the process is gone.
long peakKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    return in >> pidText >> name >> state && state != "Z" && state != "X";
}

// The bytes of a reply's body the server has made so far: a streamed body as its pieces are made,
// a whole one once the server took it.
struct Counted {
    std::shared_ptr<std::atomic<uint64_t>> sent = std::make_shared<std::atomic<uint64_t>>(0);
    uint64_t whole = 0;

    Reply wrap(Reply reply) {
        if (!reply.pieces) {
            whole = reply.body.size();
            return reply;
        }
        auto inner = reply.pieces;
        auto counter = sent;
        reply.pieces = [inner, counter]() {
            std::string piece = inner();
            counter->fetch_add(piece.size());
            return piece;
        };
        return reply;
    }
    uint64_t bytes() const { return whole + sent->load(); }
};

// Whether the server has begun to answer a request of the route with a script.
bool scriptAnswered(const MgmtServer& server, const std::string& route) {
    for (const auto& request : server.requests(route))
        if (request.answeredBy == "script") return true;
    return false;
}

// Whether the agent's WARN and ERROR lines are printed (--log).
bool showLog = false;

// The machine, the server and the agent service.
struct Machine {
    testsupport::MachineRoot root;
    MgmtServer server;
    testsupport::AgentServiceDriver agent{root};
    pid_t pid = 0;
    long peak = 0;

    Machine() {
        testsupport::serveAgent(server);
        if (showLog) root.logAsText();
    }

    void startAgent() {
        pid = agent.start();
        if (pid == 0) die("the agent service did not start");
        if (server.waitFor(mgmtserver::kKeepAliveRoute, 2, std::chrono::seconds(60)).size() < 2)
            die("the agent did not register and keep alive");
    }

    void sample() {
        const long now = peakKb(pid);
        if (now > peak) peak = now;
    }

    // Waits `ms`, sampling the agent's peak memory.
    void watch(int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Asks the service manager to stop the agent and waits (sampling) until its process has ended;
    // the seconds that took (-1 after 180 s: then the process is killed).
    double stopAgent() {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = manager ? OpenServiceW(manager, L"TavrinAgent", SERVICE_ALL_ACCESS) : nullptr;
        if (!service) die("cannot open the agent's service");
        const auto asked = Clock::now();
        SERVICE_STATUS status{};
        if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) die("ControlService STOP failed");
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        while (alive(pid)) {
            sample();
            if (Clock::now() - asked > std::chrono::seconds(180)) {
                ::kill(pid, SIGKILL);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::chrono::duration<double>(Clock::now() - asked).count();
    }
};

// {"configuration":{},"assets":[],"commands":[],"padding":[0,0,...]} of about `bytes` bytes.
std::string paddedKeepAlive(size_t bytes) {
    std::string text = R"({"configuration":{},"assets":[],"commands":[],"padding":[0)";
    text.reserve(bytes + 8);
    while (text.size() + 2 < bytes) text += ",0";
    return text + "]}";
}

void report(const char* scenario, const Machine& machine, double stopSeconds, const Counted& counted,
            const std::string& more = {}) {
    if (showLog) {
        // The agent's WARN and ERROR lines.
        std::istringstream lines(machine.root.agentLog());
        for (std::string line; std::getline(lines, line);)
            if (line.find("ERROR") != std::string::npos || line.find("WARN") != std::string::npos)
                std::printf("  %s\n", line.substr(0, 300).c_str());
    }
    std::printf("%-10s agent peak RSS %7.1f MiB | stop took %s | server sent %8.1f MiB%s\n", scenario,
                machine.peak / 1024.0,
                stopSeconds < 0 ? "> 180 s (killed)" : (std::to_string(stopSeconds).substr(0, 5) + " s").c_str(),
                static_cast<double>(counted.bytes()) / 1048576.0, more.c_str());
    std::fflush(stdout);
}

// A keep-alive answered with `reply`; the stop comes `stopAfterMs` after the server began to answer.
void keepAliveScenario(const char* name, Reply reply, int stopAfterMs) {
    Machine machine;
    machine.startAgent();
    machine.watch(500);
    Counted counted;
    machine.server.script(mgmtserver::kKeepAliveRoute, counted.wrap(std::move(reply)));
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!scriptAnswered(machine.server, mgmtserver::kKeepAliveRoute)) {
        if (Clock::now() > deadline) die("the scripted keep-alive was never asked for");
        machine.sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    machine.watch(stopAfterMs);
    const double stop = machine.stopAgent();
    report(name, machine, stop, counted);
}

void updateScenario(int stopAfterMs) {
    Machine machine;
    machine.startAgent();
    machine.watch(500);
    Counted counted;
    machine.server.script("/installers/huge.exe",
                          counted.wrap(Reply::streamed("", 'x', uint64_t{1600} * 1000 * 1000, 64 * 1024,
                                                       "application/octet-stream")));
    value parameters = value::object();
    parameters["url"] = value::string(machine.server.absoluteUrl("/installers/huge.exe"));
    machine.server.queueCommand(MgmtServer::command("update-1", "agent.upgrade", parameters));
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!scriptAnswered(machine.server, "/installers/huge.exe")) {
        if (Clock::now() > deadline) die("the installer was never asked for");
        machine.sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const size_t before = machine.server.requests(mgmtserver::kKeepAliveRoute).size();
    const auto downloadBegan = Clock::now();
    machine.watch(std::max(stopAfterMs, 5000));
    const size_t during = machine.server.requests(mgmtserver::kKeepAliveRoute).size() - before;
    const double seconds = std::chrono::duration<double>(Clock::now() - downloadBegan).count();
    std::string result = "none";
    for (const auto& r : machine.server.commandResults())
        if (r.id == "update-1") result = r.body.serialize();
    const double stop = machine.stopAgent();
    char more[256];
    std::snprintf(more, sizeof more, " | %zu keep-alives in the %.1f s after the download began | result %s", during,
                  seconds, result.c_str());
    report("update", machine, stop, counted, more);
}

int intOption(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::max(0, std::atoi(argv[i + 1]));
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 && argv[1][0] != '-' ? argv[1] : "all";
    const int stopAfter = intOption(argc, argv, "--stop-after", 1000);
    for (int i = 1; i < argc; ++i) showLog = showLog || std::strcmp(argv[i], "--log") == 0;
    const auto is = [&](const char* name) { return mode == "all" || mode == name; };
    bool known = false;
    if (is("json8")) {
        known = true;
        keepAliveScenario("json8", Reply::text(paddedKeepAlive(size_t{8} << 20), "application/json"), stopAfter);
    }
    if (is("json32")) {
        known = true;
        keepAliveScenario("json32", Reply::text(paddedKeepAlive(size_t{32} << 20), "application/json"), stopAfter);
    }
    if (is("jsonlimit")) {
        known = true;
        keepAliveScenario("jsonlimit", Reply::text(paddedKeepAlive((size_t{2} << 20) - 16), "application/json"),
                          stopAfter);
    }
    if (is("chunked")) {
        known = true;
        keepAliveScenario("chunked", Reply::streamed(R"({"padding":")", 'p', uint64_t{3} << 29), stopAfter);
    }
    if (is("giantchunk")) {
        known = true;
        Reply giant = Reply::streamed(R"({"padding":")", 'p', uint64_t{1} << 30);
        giant.chunkBytes = uint64_t{1} << 30;
        keepAliveScenario("giantchunk", giant, stopAfter);
    }
    if (is("update")) {
        known = true;
        updateScenario(stopAfter);
    }
    if (!known) {
        std::fprintf(stderr,
                     "usage: hostile_server [json8|json32|jsonlimit|chunked|giantchunk|update] [--stop-after MS] [--log]\n");
        return 2;
    }
    return 0;
}
