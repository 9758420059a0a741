// Takes the driver's process notifications off the main loop: the loop hands each one over and is
// back at its receive at once, so no program start waits while the agent reads live processes or
// files; a worker thread of its own passes them on, in the order they came, to the handler that
// builds graphs and threats.
//
// A creation whose image has been reported already is dropped at once (the main loop reads nothing
// for it). Creations wait in a queue of at most `maxQueuedBytes`; beyond it a creation is dropped
// and counted, and the count is logged (WARN) once the queue has drained. Blocked processes are
// never dropped.
//
//   ProcessNotificationQueue queue(processEvents, channel);
//   queue.start();
//   DriverMessageLoop loop(stopEvent, queue);   // the loop's thread calls the queue
//   ...
//   queue.stop();                               // after the loop has ended
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "agent/ProcessEvents.h"
#include "agent/ServerChannel.h"

namespace tavrin {

class ProcessNotificationQueue : public ProcessNotificationHandler {
public:
    struct Options {
        // Notifications of created processes waiting at most (blocked ones are never refused).
        size_t maxQueuedBytes = 16u << 20;
    };

    // Both must outlive the queue.
    ProcessNotificationQueue(ProcessNotificationHandler& handler, ServerChannel& channel);
    ProcessNotificationQueue(ProcessNotificationHandler& handler, ServerChannel& channel, Options options);
    // Stops the worker when it still runs.
    ~ProcessNotificationQueue() override;
    ProcessNotificationQueue(const ProcessNotificationQueue&) = delete;
    ProcessNotificationQueue& operator=(const ProcessNotificationQueue&) = delete;

    // Starts the worker; it must not be running.
    void start();
    // Ends the worker once the notification it handles is done. Blocked processes still waiting are
    // handled first; waiting creations are dropped.
    void stop();

    // The main loop's side: queue the notification and return.
    void handleProcessCreation(const ProcessNotification& notification) override;
    void handleProcessVeto(const ProcessNotification& notification) override;

    // Notifications waiting; creations dropped since the last WARN (tests).
    size_t waiting() const;
    uint64_t dropped() const;
    // Waits until nothing waits and the worker is idle; false after `milliseconds` (tests).
    bool waitUntilIdle(uint32_t milliseconds) const;

private:
    // The notification is a packed wire structure: aligned here as the messages' buffer aligns it,
    // so that its fields are read where their type expects them.
    struct Entry {
        alignas(8) ProcessNotification notification;
        bool veto;
    };

    void push(bool veto, const ProcessNotification& notification);
    void work();

    ProcessNotificationHandler& handler_;
    ServerChannel& channel_;
    Options options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Entry> entries_;
    size_t creations_ = 0;
    bool busy_ = false;
    bool stopping_ = false;
    uint64_t dropped_ = 0;
    uint32_t handledSinceCompaction_ = 0; // worker only
    std::thread worker_;
};

} // namespace tavrin
