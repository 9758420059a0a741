// The agent: everything it does besides logging, in one object owned by the agent service. The
// constructor loads the user configuration, builds the communicator and the driver-facing core,
// and applies the stored hash lists (twice: once as the asset store loads them, once more for
// every held asset); start brings the communicator, the background tasks and the driver's main
// loop to life; stop takes them down in a fixed order.
//
//   Agent agent(configuration, assets, uid);   // the process's documents and asset store
//   agent.start();
//   ...
//   agent.stop();                              // once, after a successful start
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <pplx/pplxtasks.h>

#include "Communicator/Communicator.h"
#include "agent/AgentCore.h"
#include "agent/CommandHandler.h"
#include "agent/CommunicatorChannel.h"
#include "config/AgentParamsHolder.h"
#include "config/AssetManager.h"
#include "config/UserConfig.h"
#include "port/sync/Notifiable.h"

namespace tavrin {

class Agent {
public:
    struct Options {
        Communicator::Options communicator;
        AgentCore::Options core;
        // One second of "softwareInventoryInterval".
        uint32_t inventorySecondMs = 1000;
        // How long an inventory pass waits for exclusive access to the configuration.
        int64_t inventoryWriteTimeoutSeconds = 3;
        // Called after every inventory pass (test equipment).
        std::function<void()> afterInventoryPass;
        // The identifier's document as it was read before the log ran (its start logs that it
        // could not be read); the process's, or none.
        const PersistentJson* identifierDocument = nullptr;
        // Stored assets that could not be read when the agent was built are read again after this
        // wait, which doubles after each failure up to storedAssetsRetryMaxMs, until they are read.
        DWORD storedAssetsRetryMs = 1000;
        DWORD storedAssetsRetryMaxMs = 60000;
    };

    // The configuration holder and the asset store are the process's; both must outlive the agent.
    Agent(AgentParamsHolder& configuration, AssetManager& assets, const std::wstring& agentUid);
    Agent(AgentParamsHolder& configuration, AssetManager& assets, const std::wstring& agentUid, Options options);
    // Removes the configuration subscription; stops what still runs.
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Banner, communicator, software inventory, crash-dump uploads, main loop. When a step throws,
    // what had started is stopped again before the exception leaves.
    void start();
    // Stop event, stop source, main loop (joined: the driver's notifications end, the hashing of
    // files is cancelled, what still waits is dropped), communicator, crash-dump task, inventory
    // task. A second call does nothing.
    void stop();

    // Listener of the configuration holder (context: the agent's gate).
    static void onConfigurationChanged(void* context, void* argument);
    void printStartupBanner();

    // The background tasks.
    void createSoftwareInventoryTask();
    void createCrashDumpUploaderTask(bool purge);
    void runSoftwareInventory();
    void uploadCrashDumps(pplx::cancellation_token token);

    Communicator& communicator() { return *communicator_; }
    AgentCore& core() { return *core_; }
    CommandHandler& commandHandler() { return *commandHandler_; }
    const Structs::UserConfig& userConfig() const { return userConfig_; }

private:
    // What the configuration listener reaches the agent through: opened at the end of the
    // constructor, closed by stop and by the destructor.
    struct Gate {
        std::mutex mutex;
        Agent* agent = nullptr;
    };

    // A new source that the stop source's cancellation cancels too.
    pplx::cancellation_token_source linkedToStop();
    // Reads the stored assets that could not be read again, on a task, until they are or the agent stops.
    void readUnreadAssetsLater();

    AgentParamsHolder& configuration_;
    AssetManager& assets_;
    Options options_;

    pplx::cancellation_token_source stopSource_;
    pplx::cancellation_token_source inventorySource_;
    pplx::cancellation_token_source crashDumpSource_;
    pplx::task<void> inventoryTask_;
    pplx::task<void> crashDumpTask_;
    pplx::cancellation_token_source storedAssetsSource_;
    pplx::task<void> storedAssetsTask_ = pplx::task_from_result();
    Structs::UserConfig userConfig_;
    std::unique_ptr<Communicator> communicator_;
    std::unique_ptr<CommunicatorChannel> channel_;
    std::unique_ptr<AgentCore> core_;
    std::unique_ptr<CommandHandler> commandHandler_;
    std::shared_ptr<Gate> gate_;
    Notifiable::Subscription subscription_ = 0;

    // Taken by the crash-dump task's creation and by stop.
    std::mutex agentMutex_;
    bool stopping_ = false;
    bool started_ = false;
    bool communicatorStarted_ = false;
    bool mainLoopStarted_ = false;
};

// Attaches a final continuation that waits for the task's result: an exception is logged WARN
// "Exception thrown (but expected) while responding to task continuation of: %s" and dropped.
template <typename T>
void logContinuationErrors(pplx::task<T> task, const std::wstring& name);
void logContinuationError(const std::wstring& name, const std::exception& e);

template <typename T>
void logContinuationErrors(pplx::task<T> task, const std::wstring& name) {
    task.then([name](pplx::task<T> done) {
        try {
            done.get();
        } catch (const std::exception& e) {
            logContinuationError(name, e);
        } catch (...) {
            logContinuationError(name, std::runtime_error("unknown exception"));
        }
    });
}

} // namespace tavrin
