/*
 * Runs the agent as a service: start launches the logging pipeline and the agent, and stop stops
 * both. A thread started in the constructor turns the agent stop event into a stop through the
 * service host. state_ moves Created, Starting, Running, Stopping, Stopped, or to Failed when
 * start or stop throws. The started_ event is set by start whatever its outcome, so stop and the
 * stop-wait thread can wait for a start already under way.
 */
#include "agent/Corvane.h"

#include <stdexcept>

#include "port/errors/ScopeGuard.h"
#include "port/logging/Log.h"
#include "port/service/AgentStop.h"
#include "port/service/ServiceHost.h"
#include "port/sync/Lockable.h"

namespace tavrin {

namespace {

constexpr const char* kLogFile = "Corvane";
constexpr wchar_t kServiceName[] = L"TavrinAgent";

} // namespace

Corvane::Corvane(Environment environment)
    : TavrinService(kServiceName), installedLog_(environment.installedLog) {
    agent_ = std::make_unique<Agent>(environment.configuration, environment.assets, environment.agentUid,
                                     std::move(environment.agentOptions));
    HANDLE stopEvent = getAgentStopEvent();
    // With no stop event no thread is started, so endStopWait later finds nothing joinable.
    if (!stopEvent) return; // logged; the service then stops only through the service manager
    stopWait_ = std::thread(&Corvane::stopWaitThread, StopWaitContext{stopEvent, name(), wakeUp_, started_});
}

Corvane::~Corvane() { endStopWait(); }

void Corvane::endStopWait() {
    if (stopWait_.joinable()) {
        // Setting wakeUp_ ends whichever wait the thread is in; a host stop it has already begun
        // runs to its end before join returns.
        wakeUp_.set();
        stopWait_.join();
    }
}

int Corvane::start() {
    // The guard sets started_ on success and on a throw alike, so a stop waiting on it never
    // hangs.
    ScopeGuard started(ScopeGuard::When::Always, [this] { started_.set(); });
    state_ = State::Starting;
    try {
        auto holder = InProcessLogger::startPipeline();
        // The pipeline holder goes into the process's slot when one was given, otherwise into this
        // service.
        if (installedLog_)
            *installedLog_ = std::move(holder);
        else
            ownInstalledLog_ = std::move(holder);
        agent_->start();
    } catch (...) {
        state_ = State::Failed;
        throw;
    }
    state_ = State::Running;
    return 0;
}

int Corvane::stop() {
    std::lock_guard<std::mutex> guard(stopMutex_);
    // A stop that comes while the service starts waits for the start to be over.
    if (state_ == State::Starting) WaitForSingleObject(started_.handle(), INFINITE);
    // A stop after a failed start, or a second stop after the first finished, does nothing.
    if (state_ != State::Running) return 0;
    state_ = State::Stopping;
    try {
        agent_->stop();
        // The pipeline is stopped after the agent, and only when one exists and has a service.
        if (auto* pipeline = InProcessLogger::pipeline(); pipeline && pipeline->service()) pipeline->service()->stop();
    } catch (...) {
        state_ = State::Failed;
        throw;
    }
    state_ = State::Stopped;
    return 0;
}

bool Corvane::acceptsStop() {
    const State state = state_.load();
    // Created, Stopping, Stopped and Failed all refuse a stop request.
    return state == State::Starting || state == State::Running;
}

void Corvane::stopWaitThread(StopWaitContext context) {
    try {
        // Only index 0, the agent stop event, goes on; a wake-up or any other result ends the
        // thread without stopping anything.
        if (win32::waitForAny({context.agentStopEvent, context.wakeUp.handle()}) != 0) return;
        // A stop asked for before the service started waits for the start to be over.
        if (win32::waitForAny({context.started.handle(), context.wakeUp.handle()}) != 0) return;
        if (ServiceHost* host = ServiceHost::instance()) {
            // Every host entry carrying this service's name is stopped.
            for (auto& entry : host->entries())
                if (entry.name == context.serviceName) host->stopService(entry);
        }
    } catch (const std::exception& e) {
        LOG_AT(LogLevel::Error, kLogFile, L"Exception in stopWaitThread: %S", e.what());
    } catch (...) {
        LOG_AT(LogLevel::Error, kLogFile, L"Exception in stopWaitThread");
    }
}

} // namespace tavrin
