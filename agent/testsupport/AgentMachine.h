// Benchmark and test equipment free of Win32 and kernel headers: a machine root made by
// machine_setup, the stand-in management server on 127.0.0.1 (a keep-alive every second) as the
// machine's management server, and the agent Corvane.exe run as the service "TavrinAgent" of that
// machine, as in production. For programs that also play the kernel side (which cannot include
// windows.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

namespace mgmtserver {
class MgmtServer;
}

namespace testsupport {

class AgentMachine {
public:
    AgentMachine();
    // Stops an agent that still runs (ends it when it does not stop), stops the server, removes
    // the root.
    ~AgentMachine();
    AgentMachine(const AgentMachine&) = delete;
    AgentMachine& operator=(const AgentMachine&) = delete;

    // The machine root (PLATFORM_ROOT of this process from now on) and its drive C:.
    const std::string& path() const;
    std::string driveC() const;
    mgmtserver::MgmtServer& server();

    // Starts the agent's service and waits until it has registered and kept alive twice (60 s at
    // most): the agent's process id, or 0 with the reason in `error`.
    pid_t startAgent(std::string* error);
    // Waits until the agent's main loop holds the driver's notification slot; false on time-out.
    bool waitAgentConnected(std::chrono::seconds timeout = std::chrono::seconds(60));
    // Stops the agent through the service manager and waits for it to stop.
    void stopAgent();
    pid_t agentPid() const { return agentPid_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    pid_t agentPid_ = 0;
};

// Whether the loaded driver's notification slot is held (by an agent or another client).
bool driverNotificationsClientConnected();

// Resident and proportional set sizes of a process in kB ("Rss:" and "Pss:" of its smaps_rollup);
// -1 each when they cannot be read.
struct ResidentSize {
    long rssKb = -1;
    long pssKb = -1;
};
ResidentSize residentSize(pid_t pid);

// Whether the process sees the mounts this thread sees (the same mount namespace).
bool sameMountNamespace(pid_t pid);

} // namespace testsupport
