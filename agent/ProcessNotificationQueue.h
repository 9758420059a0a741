// Takes the driver's process notifications off the main loop: the loop hands each one over and is
// back at its receive at once, so no program start waits while the agent reads live processes or
// files; a worker thread of its own passes them on, in the order they came, to the handler that
// builds graphs and threats.
//
// A creation whose image has been reported already is dropped at once (the main loop reads nothing
// for it). Creations wait in a queue of at most `maxQueuedBytes`; beyond it a creation is dropped
// and counted, and the count is logged (WARN) once the queue has drained.
//
// Blocked processes are coalesced before they are queued (ThreatCoalescer): the refused execs of one
// image digest from one parent process within a window become one threat, the rest are counted and
// logged once when the window closes. Blocked processes wait in a queue of their own of at most
// `maxQueuedVetoBytes`; beyond it, one whose image digest already has a blocked process waiting is
// dropped and counted (the server hears of that program from the one waiting), one of another digest
// is still queued: no program's first refused exec is lost to the bound.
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
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/ProcessEvents.h"
#include "agent/ServerChannel.h"
#include "agent/ThreatCoalescer.h"

namespace tavrin {

class ProcessNotificationQueue : public ProcessNotificationHandler {
public:
    struct Options {
        // Notifications of created processes waiting at most.
        size_t maxQueuedBytes = 16u << 20;
        // Notifications of blocked processes waiting at most, before those of a program that already
        // has one waiting are dropped.
        size_t maxQueuedVetoBytes = 4u << 20;
        // The window and the table of the blocked processes' coalescing.
        ThreatCoalescer::Options coalescing;
        // Once the queue has drained after at least `compactionCheckAfter` notifications, the heap
        // is compacted when the process's memory has grown by `compactionGrowth` bytes since the
        // last compaction (a burst left its graphs' memory behind); a steady trickle of graphs
        // reuses what it frees and is never compacted.
        uint32_t compactionCheckAfter = 64;
        size_t compactionGrowth = 4u << 20;
        // The memory the process holds (default: its working set) and the compaction (default:
        // HeapCompact of the process heap); tests give their own.
        std::function<size_t()> memoryInUse;
        std::function<void()> compact;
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
    // Takes no more notifications and ends the worker once the notification it handles is done.
    // What still waits is dropped: blocked processes with a count (WARN "Dropped %d blocked process
    // notifications at the stop"), creations silently; the repeats counted so far are logged.
    void stop();

    // The main loop's side: queue the notification (or count it) and return.
    void handleProcessCreation(const ProcessNotification& notification) override;
    void handleProcessVeto(const ProcessNotification& notification) override;

    // Notifications waiting; creations dropped since the last WARN; blocked processes coalesced into
    // an earlier one (tests).
    size_t waiting() const;
    uint64_t dropped() const;
    uint64_t coalesced() const;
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
    // Compacts the heap when memory grew enough since the last compaction; called without the lock.
    void compactIfGrown();
    // Logs what closed windows counted; called without the lock.
    static void logCoalesced(const std::vector<ThreatCoalescer::Closed>& closed, std::chrono::milliseconds window);

    ProcessNotificationHandler& handler_;
    ServerChannel& channel_;
    Options options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Entry> entries_;
    size_t creations_ = 0;
    size_t vetoes_ = 0;
    // Blocked processes waiting, by image digest.
    std::map<Sha1Digest, size_t> vetoesWaiting_;
    ThreatCoalescer coalescer_;
    // Windows closed on the main loop's side, for the worker to log.
    std::vector<ThreatCoalescer::Closed> closed_;
    bool busy_ = false;
    bool stopping_ = false;
    uint64_t dropped_ = 0;
    uint64_t vetoesDropped_ = 0;
    uint64_t coalesced_ = 0;
    // Worker only: notifications handled since memory was last looked at; memory after the last
    // compaction (or the least seen since).
    uint32_t handledSinceMemoryCheck_ = 0;
    size_t memoryAfterCompaction_ = 0;
    std::thread worker_;
};

} // namespace tavrin
