// The agent service "TavrinAgent": starts the in-process logging pipeline and the agent, and stops
// them again on STOP, SHUTDOWN, Ctrl-C or the named stop event "Global\StopCorvaneEvent", which a
// thread of the service waits on for the whole life of the service object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/Agent.h"
#include "port/logging/InProcessLogger.h"
#include "port/service/TavrinService.h"
#include "port/sync/Win32Event.h"

namespace tavrin {

class Corvane : public TavrinService {
public:
    enum class State : int32_t { Created = 0, Starting = 1, Running = 2, Stopping = 3, Stopped = 4, Failed = -1 };

    // What the service is built from: the process's documents and asset store, and the process's
    // slot of the installed log (null: the service keeps the installation itself).
    struct Environment {
        AgentParamsHolder& configuration;
        AssetManager& assets;
        std::wstring agentUid;
        std::unique_ptr<InProcessLogger::InstalledLogHolder>* installedLog = nullptr;
        Agent::Options agentOptions;
    };

    // Builds the agent (which applies the stored hash lists) and starts the stop-wait thread.
    explicit Corvane(Environment environment);
    // Ends the stop-wait thread (without stopping the service) and destroys the agent.
    ~Corvane() override;

    int start() override;
    int stop() override;
    bool acceptsStop() override;

    // Ends the stop-wait thread: afterwards the named event stops nothing. A stop it is running
    // finishes first.
    void endStopWait();

    State state() const { return state_.load(); }
    Agent& agent() { return *agent_; }

private:
    struct StopWaitContext {
        HANDLE agentStopEvent;
        std::wstring serviceName;
        win32::Win32Event wakeUp;
        win32::Win32Event started;
    };
    static void stopWaitThread(StopWaitContext context);

    std::atomic<State> state_{State::Created};
    std::unique_ptr<InProcessLogger::InstalledLogHolder>* installedLog_;
    std::unique_ptr<InProcessLogger::InstalledLogHolder> ownInstalledLog_;
    std::unique_ptr<Agent> agent_;
    win32::Win32Event wakeUp_{true};
    // Set once start has run (whatever its outcome): a stop requested before then waits for it.
    win32::Win32Event started_{true};
    std::thread stopWait_;
    // Held for the whole of stop: the second of two stop paths returns after the first finished.
    std::mutex stopMutex_;
};

} // namespace tavrin
