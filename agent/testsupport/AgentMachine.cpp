/*
 * Builds a test machine on a State that constructs, in member order, a machine root, a management
 * server and a service driver bound to that root, and points the server at the agent as it is
 * constructed. startAgent starts the service, then waits for two keep-alives beyond those the
 * server had already logged, and stopAgent stops it. State is destroyed in reverse order, so the
 * driver stops any agent still running before the server and root go. The free helpers read the
 * kernel's per-process files under /proc.
 */
#include "agent/testsupport/AgentMachine.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/testsupport/AgentServiceDriver.h"
#include "tools/mgmt-server/MgmtServer.h"

namespace testsupport {

// Declaration order matters: agent is constructed with a reference to root, so root must be
// declared, and thus built, before it.
struct AgentMachine::State {
    MachineRoot root;
    mgmtserver::MgmtServer server;
    AgentServiceDriver agent{root};

    State() { serveAgent(server); }
};

AgentMachine::AgentMachine() : state_(std::make_unique<State>()) {}

AgentMachine::~AgentMachine() = default;

const std::string& AgentMachine::path() const { return state_->root.path(); }

std::string AgentMachine::driveC() const { return state_->root.driveC(); }

mgmtserver::MgmtServer& AgentMachine::server() { return state_->server; }

pid_t AgentMachine::startAgent(std::string* error) {
    // The count is taken before the start so that only this run's keep-alives are awaited: with 3
    // already logged, the wait below is for 5.
    const size_t keptAlive = state_->server.requests(mgmtserver::kKeepAliveRoute).size();
    const pid_t pid = state_->agent.start();
    if (pid == 0) {
        *error = "the agent service did not start";
        return 0;
    }
    agentPid_ = pid;
    // Two keep-alives after the start show that the agent registered and then kept alive; fewer
    // within 60 s is a failure.
    if (state_->server.waitFor(mgmtserver::kKeepAliveRoute, keptAlive + 2, std::chrono::seconds(60)).size() <
        keptAlive + 2) {
        *error = "the agent did not register and keep alive";
        return 0;
    }
    return pid;
}

bool AgentMachine::waitAgentConnected(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 10 ms and gives up only once the clock has passed the deadline, so a connection
    // that appears in the last interval is still caught.
    while (!driverNotificationsClientConnected()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void AgentMachine::stopAgent() {
    state_->agent.stop();
    agentPid_ = 0;
}

bool driverNotificationsClientConnected() { return notificationsClientConnected(); }

ResidentSize residentSize(pid_t pid) {
    // Any of the values stays at -1 when the file cannot be opened or lacks its key, since the
    // loop then never assigns it.
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    ResidentSize size;
    std::string key, unit;
    long kb = 0;
    while (in >> key) {
        // Each matched line is read as key, number and unit (the unit being "kB"); every other
        // line is skipped up to 65536 characters.
        if (key == "Rss:" && in >> kb >> unit)
            size.rssKb = kb;
        else if (key == "Pss:" && in >> kb >> unit)
            size.pssKb = kb;
        else
            in.ignore(1 << 16, '\n');
    }
    return size;
}

bool sameMountNamespace(pid_t pid) {
    std::error_code error;
    // The link target names the namespace, so two processes share a mount namespace exactly when
    // the targets are equal; a failed read on either side gives false.
    const auto own = std::filesystem::read_symlink("/proc/thread-self/ns/mnt", error);
    if (error) return false;
    const auto other = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", error);
    return !error && own == other;
}

} // namespace testsupport
