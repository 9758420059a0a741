#include "agent/Agent.h"

#include <stdexcept>

#include "config/Asset.h"
#include "config/RSAPublicKey.h"
#include "port/errors/UtilitiesBase.h"
#include "port/logging/Log.h"
#include "port/sync/TaskUtilities.h"
#include "port/system/ProcessUtilities.h"
#include "port/system/System.h"

namespace tavrin {

namespace {

constexpr const char* kLogFile = "Agent";

// A document that was read before the log existed (before main, or while the agent was built) and
// could not be: the agent runs on default values in its place, which the log must say.
void logUnreadDocument(const PersistentJson& document) {
    switch (document.lastLoadResult()) {
    case PersistentJson::LoadResult::Unreadable:
        LOG_AT(LogLevel::Error, kLogFile, L"Cannot read %s (%s): running on default values in its place",
               document.getFilePath(), document.lastLoadError());
        break;
    case PersistentJson::LoadResult::Malformed:
        LOG_AT(LogLevel::Error, kLogFile, L"Cannot read %s (%s): running on default values in its place; kept as %s",
               document.getFilePath(), document.lastLoadError(),
               document.setAsidePath().empty() ? std::wstring(L"nothing") : document.setAsidePath());
        break;
    default:
        break;
    }
}

} // namespace

void logContinuationError(const std::wstring& name, const std::exception& e) {
    (void)e;
    LOG_AT(LogLevel::Warn, "Utilities", L"Exception thrown (but expected) while responding to task continuation of: %s",
           name);
}

Agent::Agent(AgentParamsHolder& configuration, AssetManager& assets, const std::wstring& agentUid)
    : Agent(configuration, assets, agentUid, Options{}) {}

Agent::Agent(AgentParamsHolder& configuration, AssetManager& assets, const std::wstring& agentUid, Options options)
    : configuration_(configuration),
      assets_(assets),
      options_(std::move(options)),
      inventoryTask_(pplx::task_from_result()),
      crashDumpTask_(pplx::task_from_result()) {
    {
        auto params = configuration_.read();
        communicator_ = std::make_unique<Communicator>(userConfig_.mgmtServer, userConfig_.proxy,
                                                       params->communicatorConfig, configuration_, assets_, agentUid,
                                                       options_.communicator);
    }
    channel_ = std::make_unique<CommunicatorChannel>(*communicator_);
    core_ = std::make_unique<AgentCore>(*channel_, options_.core);
    commandHandler_ = std::make_unique<CommandHandler>(communicator_.get(), configuration_, crypto::RSAPublicKey());

    communicator_->setCommandHandlerBinding(Communicator::makeCommandHandlerBinding(commandHandler_.get()));

    // Cancelling the stop source cancels both background sources.
    stopSource_ = pplx::cancellation_token_source();
    inventorySource_ = linkedToStop();
    crashDumpSource_ = linkedToStop();

    // The stored lists reach the mitigator as the store loads them, then once more.
    core_->registerHashListListeners(assets_);
    assets_.loadAssets(assets_.folder());
    for (const auto& kind : AssetTypeRegistry::kinds()) {
        std::shared_ptr<Asset> asset;
        try {
            asset = assets_.getAsset(kind.first);
        } catch (const AssetNotFoundError&) {
            continue;
        }
        const std::vector<AssetListener> listeners = asset->listeners();
        for (const auto& listener : listeners) listener(asset.get());
    }

    gate_ = std::make_shared<Gate>();
    subscription_ = configuration_.listeners().subscribe(&Agent::onConfigurationChanged, gate_.get());
    {
        std::lock_guard<std::mutex> open(gate_->mutex);
        gate_->agent = this;
    }
    // A stored list that could not be read is no list to go without: it is read again until it can
    // be, and what it holds then reaches the listeners as a load does.
    if (assets_.hasUnreadAssets()) readUnreadAssetsLater();
}

Agent::~Agent() {
    {
        std::lock_guard<std::mutex> close(gate_->mutex);
        gate_->agent = nullptr;
    }
    configuration_.listeners().unsubscribe(subscription_);
    if (started_) {
        try {
            stop();
        } catch (const std::exception& e) {
            LOG_AT(LogLevel::Error, kLogFile, L"Exception while stopping the agent: %S", e.what());
        }
        return;
    }
    // Never started: only a crash-dump task of a purge request can be running.
    pplx::task<void> crashDumps;
    {
        std::lock_guard<std::mutex> guard(agentMutex_);
        stopping_ = true;
        crashDumps = crashDumpTask_;
    }
    stopSource_.cancel();
    crashDumps.wait();
    storedAssetsTask_.wait();
}

pplx::cancellation_token_source Agent::linkedToStop() {
    pplx::cancellation_token token = stopSource_.get_token();
    return pplx::cancellation_token_source::create_linked_source(token);
}

void Agent::readUnreadAssetsLater() {
    storedAssetsSource_ = linkedToStop();
    const pplx::cancellation_token token = storedAssetsSource_.get_token();
    storedAssetsTask_ = pplx::create_task([this, token] {
        // The first attempt waits too: the one that failed was just now.
        if (sleepCancellable(token, options_.storedAssetsRetryMs) == 0) return;
        runRetryLoop([this] { return assets_.loadUnreadAssets(); }, L"Reading the stored assets again",
                     RetryLoopSettings{token, options_.storedAssetsRetryMs, options_.storedAssetsRetryMaxMs, 0, true});
    });
}

void Agent::printStartupBanner() {
    const std::wstring full = getFullAgentVersion();
    const size_t plus = full.find(L'+');
    const std::wstring gitHash = plus == std::wstring::npos ? std::wstring() : full.substr(plus + 1, 16);
    LOG_AT(LogLevel::Info, kLogFile, L"---- Quellix is starting ----");
    LOG_AT(LogLevel::Info, kLogFile, L"Build Version [%s]", full);
    LOG_AT(LogLevel::Info, kLogFile, L"Product Version [%s]", getAgentVersion());
    LOG_AT(LogLevel::Info, kLogFile, L"GitHash %s", gitHash);
    LOG_AT(LogLevel::Info, kLogFile, L"Pointer size is %d", static_cast<int>(sizeof(void*)));
    LOG_AT(LogLevel::Info, kLogFile, L"Running on Windows %s", getKernel32Version());
}

void Agent::start() {
    {
        std::lock_guard<std::mutex> guard(agentMutex_);
        if (started_) throw std::logic_error("the agent was started before");
        started_ = true;
    }
    try {
        printStartupBanner();
        logUnreadDocument(userConfig_);
        logUnreadDocument(*configuration_.read());
        if (options_.identifierDocument) logUnreadDocument(*options_.identifierDocument);
        // Stored assets still unread: their first ERROR came before the log did.
        assets_.logUnreadAssets();
        LOG_AT(LogLevel::Info, kLogFile, L"Agent() starting up...");
        communicatorStarted_ = true;
        communicator_->start();
        LOG_AT(LogLevel::Trace, kLogFile, L"Starting software inventory task");
        createSoftwareInventoryTask();
        LOG_AT(LogLevel::Trace, kLogFile, L"Starting crash dump uploader task");
        createCrashDumpUploaderTask(false);
        LOG_AT(LogLevel::Trace, kLogFile, L"Starting mainloop thread");
        core_->startMainLoop();
        mainLoopStarted_ = true;
    } catch (...) {
        stop();
        throw;
    }
}

void Agent::stop() {
    {
        std::lock_guard<std::mutex> guard(agentMutex_);
        if (stopping_ || !started_) return;
        stopping_ = true;
    }
    LOG_AT(LogLevel::Info, kLogFile, L"Agent() is stopping...");
    LOG_AT(LogLevel::Info, kLogFile, L"Stopping mainloop");
    win32::Win32Event(core_->stopEvent()).set();
    stopSource_.cancel();
    storedAssetsTask_.wait();
    // No configuration listener runs on the agent from here on.
    {
        std::lock_guard<std::mutex> close(gate_->mutex);
        gate_->agent = nullptr;
    }
    // The driver's notifications stop before the communicator does: no threat is built that could
    // no longer be sent, and what still waits is dropped with a count. The stop of the main loop
    // also cancels the hashing of files (a parent's image, a scan's), so nothing the files hold
    // makes the stop wait.
    LOG_AT(LogLevel::Trace, kLogFile, L"Waiting for mainloop to end");
    core_->stopMainLoop();
    LOG_AT(LogLevel::Trace, kLogFile, L"Mainloop ended");
    if (communicatorStarted_) communicator_->stop();
    // The uploads the command handler started end with the communicator's token.
    commandHandler_->waitForTasks();

    LOG_AT(LogLevel::Trace, kLogFile, L"Stopping crash dump uploader task");
    pplx::task<void> crashDumps;
    pplx::task<void> inventory;
    {
        std::lock_guard<std::mutex> guard(agentMutex_);
        crashDumps = crashDumpTask_;
        inventory = inventoryTask_;
    }
    crashDumpSource_.cancel();
    crashDumps.wait();
    LOG_AT(LogLevel::Trace, kLogFile, L"Stopping software inventory task");
    inventorySource_.cancel();
    inventory.wait();
}

void Agent::onConfigurationChanged(void* context, void* argument) {
    (void)argument;
    auto* gate = static_cast<Gate*>(context);
    if (!gate) return;
    std::lock_guard<std::mutex> guard(gate->mutex);
    Agent* agent = gate->agent;
    if (!agent) return;
    bool purge = false;
    {
        auto params = agent->configuration_.read();
        purge = params->purgeCrashDumps;
    }
    if (purge) agent->createCrashDumpUploaderTask(true);
}

} // namespace tavrin
