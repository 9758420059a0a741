// Service and driver control: status, unload, load, reload, kill_agent, wait_for_agent_unload.
#pragma once

#include "tool/BaseCommandsHandler.h"

namespace tavrin::plovic {

// status: whether the driver and the agent are loaded (or the agent on its way: starting,
// stopping, ...), and the driver's build id.
class AgentMonitorStatus : public BaseCommandsHandler {
public:
    int run(int argc, char** argv) override;
};

// The parts a load or unload command line names.
struct ServiceSelection {
    bool monitor = false;
    bool agent = false;
    bool log = false;
    bool staticEngine = false;
};

// unload -m -a -l -s: the driver, then the log processor and the static engine, then the agent
// (through its stop event). 1 when any requested step failed.
class ServiceUnload : public BaseCommandsHandler {
public:
    int run(int argc, char** argv) override;
    // Parses the command line; a bad one ends the process through the parser (exit code 1).
    static ServiceSelection parse(int argc, char** argv);
    static int execute(const ServiceSelection& selection);
};

// load -m -a -l -s: the driver, then the agent, the log processor and the static engine. The agent
// is waited for (each wait at most 30 s): first until a stop under way has ended, then until it
// runs; an agent that does not reach running makes the result 1.
class ServiceLoad : public BaseCommandsHandler {
public:
    int run(int argc, char** argv) override;
    static ServiceSelection parse(int argc, char** argv);
    static int execute(const ServiceSelection& selection);
};

// reload: unload, then load with the same command line; both parsers read the line before
// anything is unloaded, so a line that one of them refuses changes nothing.
class ServiceReload : public BaseCommandsHandler {
public:
    int run(int argc, char** argv) override;
};

// kill_agent: terminates the agent service's process.
class KillAgent : public BaseCommandsHandler {
public:
    int run(int argc, char** argv) override;
};

// wait_for_agent_unload: waits for the agent service's process to end (1 when the service has
// none); by the image name "Corvane.exe" only when there is no agent service to ask.
class WaitForAgentUnload : public BaseCommandsHandler {
public:
    int run(int argc, char** argv) override;
};

} // namespace tavrin::plovic
