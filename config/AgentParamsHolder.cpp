#include "config/AgentParamsHolder.h"

#include <chrono>

#include <pplx/pplxtasks.h>

#include "port/logging/Log.h"

namespace tavrin {

AgentParamsHolder::AgentParamsHolder() : AgentParamsHolder(Options{}) {}

AgentParamsHolder::AgentParamsHolder(Options options) {
    document_.setWatchInterval(options.watchIntervalMs);
    if (options.watch) document_.startWatcher(*this);
}

AgentParamsHolder::~AgentParamsHolder() {
    // The watcher may still take an exclusive access (and start a listener task): stop it first.
    document_.stopWatcher();
    std::unique_lock guard(tasksMutex_);
    tasksDone_.wait(guard, [&] { return runningTasks_ == 0; });
}

AgentParamsAccess<const Structs::AgentParams> AgentParamsHolder::read() {
    lock_.lock_shared();
    return AgentParamsAccess<const Structs::AgentParams>([this](const Structs::AgentParams*) { lock_.unlock_shared(); },
                                                         &document_);
}

AgentParamsAccess<Structs::AgentParams> AgentParamsHolder::write() {
    lock_.lock();
    return AgentParamsAccess<Structs::AgentParams>([this](Structs::AgentParams*) { releaseExclusive(); }, &document_);
}

AgentParamsAccess<Structs::AgentParams> AgentParamsHolder::tryWrite(int64_t timeoutSeconds) {
    // A century is as good as forever and keeps the deadline from overflowing.
    constexpr int64_t kLongest = 100ll * 365 * 24 * 3600;
    const int64_t seconds = timeoutSeconds < 0 ? 0 : (timeoutSeconds > kLongest ? kLongest : timeoutSeconds);
    if (!lock_.try_lock_for(std::chrono::seconds(seconds))) return AgentParamsAccess<Structs::AgentParams>();
    return AgentParamsAccess<Structs::AgentParams>([this](Structs::AgentParams*) { releaseExclusive(); }, &document_);
}

void AgentParamsHolder::releaseExclusive() {
    lock_.unlock();
    // Nobody to tell: no task (the control tool exits right after its write).
    if (listeners_.size() == 0) return;
    {
        std::lock_guard guard(tasksMutex_);
        ++runningTasks_;
    }
    auto done = [this] {
        std::lock_guard guard(tasksMutex_);
        if (--runningTasks_ == 0) tasksDone_.notify_all();
    };
    try {
        pplx::create_task([this, done] {
            try {
                listeners_.notify();
            } catch (...) {
                LOG_ERROR(L"A configuration listener failed with an unknown exception");
            }
            done();
        });
    } catch (...) {
        done();
        throw;
    }
}

} // namespace tavrin
