// The one configuration of the process with its reader/writer lock and its change listeners.
//
//   auto params = holder.read();            // shared access to the const document
//   uint32_t interval = params->keepAliveInterval;
//
//   { auto params = holder.write(); params->keepAliveInterval = 60; params->save(); }
//   // releasing an exclusive access starts a task that tells every listener
//
// Access handles hold the lock for as long as they live. A waiting writer keeps new readers out;
// a thread must not take a second access while it holds one. Listeners run after the exclusive
// access is given up, on a task of their own, each with its context and a null second argument.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "config/AgentParams.h"
#include "port/sync/Notifiable.h"
#include "port/sync/WriterPreferringSharedMutex.h"

namespace tavrin {

// A pointer to the document and the release of the lock behind it; moved, never copied. The release
// runs when the handle is destroyed or reset, and only when the pointer is not null.
template <typename Document>
class AgentParamsAccess {
public:
    using Release = std::function<void(Document*)>;

    AgentParamsAccess() = default;
    AgentParamsAccess(Release release, Document* document) : release_(std::move(release)), document_(document) {}
    AgentParamsAccess(AgentParamsAccess&& other) noexcept
        : release_(std::move(other.release_)), document_(std::exchange(other.document_, nullptr)) {}
    AgentParamsAccess& operator=(AgentParamsAccess&& other) noexcept {
        if (this != &other) {
            reset();
            release_ = std::move(other.release_);
            document_ = std::exchange(other.document_, nullptr);
        }
        return *this;
    }
    AgentParamsAccess(const AgentParamsAccess&) = delete;
    AgentParamsAccess& operator=(const AgentParamsAccess&) = delete;
    ~AgentParamsAccess() { reset(); }

    void reset() {
        Document* document = std::exchange(document_, nullptr);
        if (document && release_) release_(document);
    }

    Document* get() const { return document_; }
    Document* operator->() const { return document_; }
    Document& operator*() const { return *document_; }
    explicit operator bool() const { return document_ != nullptr; }

private:
    Release release_;
    Document* document_ = nullptr;
};

class AgentParamsHolder {
public:
    struct Options {
        // Start the document's file watcher (the agent program; the control tool starts none).
        bool watch = false;
        // The document's watch interval (ms); see AgentParams::setWatchInterval.
        DWORD watchIntervalMs = 10000;
    };

    // Builds the document (it loads and saves "config.json") and, when asked, starts its watcher.
    AgentParamsHolder();
    explicit AgentParamsHolder(Options options);
    // Stops the watcher and waits for listener tasks still running.
    ~AgentParamsHolder();
    AgentParamsHolder(const AgentParamsHolder&) = delete;
    AgentParamsHolder& operator=(const AgentParamsHolder&) = delete;

    // Blocks until shared ownership is granted. Runs no listener.
    AgentParamsAccess<const Structs::AgentParams> read();
    // Blocks until exclusive ownership is granted; the release gives it up and starts the listener
    // task. The caller saves the document when it wants the change on disk.
    AgentParamsAccess<Structs::AgentParams> write();
    // As write, but gives up after the time-out: then the pointer is null, and releasing it does
    // nothing.
    AgentParamsAccess<Structs::AgentParams> tryWrite(int64_t timeoutSeconds);

    // The change listeners (subscribe with a callback and its context, unsubscribe by the answer).
    Notifiable& listeners() { return listeners_; }

    // The lock behind the access handles (tests order threads on its waiting readers and writers).
    const WriterPreferringSharedMutex& accessLock() const { return lock_; }

private:
    void releaseExclusive();

    Notifiable listeners_;
    WriterPreferringSharedMutex lock_;
    std::mutex tasksMutex_;
    std::condition_variable tasksDone_;
    size_t runningTasks_ = 0;
    Structs::AgentParams document_;
};

} // namespace tavrin
