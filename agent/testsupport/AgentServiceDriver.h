// Test equipment for the agent program Corvane.exe run as the service "TavrinAgent" of a machine
// made by machine_setup: the stand-in management server it talks to, and the service started and
// stopped through the service manager.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "agent/testsupport/AgentTesting.h"
#include "platform/testsupport/Services.h"
#include "tools/mgmt-server/MgmtServer.h"
#include "windows.h"

namespace testsupport {

// The stand-in server's routes of the agent's threats and system traces.
inline const std::string kThreatRoute = "/notification/threat";
inline const std::string kTraceRoute = "/notification/system-trace";

// Makes the server the machine's management server (the user configuration's address) and has it
// ask for a keep-alive every second.
void serveAgent(mgmtserver::MgmtServer& server);

// The agent's service of a machine, through the service manager (its handles opened at the first
// start). An agent still running when the driver goes (one a failed test left) is stopped, and
// ended when it does not stop.
class AgentServiceDriver {
public:
    explicit AgentServiceDriver(const MachineRoot& machine) : machine_(machine) {}
    ~AgentServiceDriver() { stopLeftRunning(); }
    AgentServiceDriver(const AgentServiceDriver&) = delete;
    AgentServiceDriver& operator=(const AgentServiceDriver&) = delete;

    // Starts the service and waits until the manager reports it running: the agent's process id,
    // or 0 (the failure recorded) when it did not come to run.
    pid_t start();
    // Asks the manager to stop the agent, then expectStopped.
    void stop();
    // Expects the manager to report the service stopped (within 20 s), with exit code 0.
    void expectStopped();
    // Waits up to 20 s for the manager to report the service stopped; the last status.
    SERVICE_STATUS_PROCESS waitStopped();
    // Stops an agent that still runs, and ends its process when it does not stop.
    void stopLeftRunning();

private:
    const MachineRoot& machine_;
    std::unique_ptr<ScHandle> manager_;
    std::unique_ptr<ScHandle> service_;
};

} // namespace testsupport
