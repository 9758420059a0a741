// The agent's driver-facing core, wired together: the threat manager, the mitigator that listens
// to the hash-list assets, the handlers of process notifications (on a worker thread of their own,
// fed through a queue) and the main loop on the driver's port with its stop event.
//
//   AgentCore core(channel);                  // channel: the link to the management server
//   core.registerHashListListeners(assets);   // before the store loads its assets
//   core.startMainLoop();
//   ...
//   core.stopMainLoop();                      // sets the stop event, then joins
#pragma once

#include <thread>

#include "agent/DriverMessageLoop.h"
#include "agent/Mitigator.h"
#include "agent/ProcessEvents.h"
#include "agent/ProcessNotificationQueue.h"
#include "agent/ServerChannel.h"
#include "config/AssetManager.h"
#include "port/sync/Win32Event.h"

namespace tavrin {

class AgentCore {
public:
    struct Options {
        Mitigator::Options mitigator;
        DriverMessageLoop::Options loop;
        ProcessNotificationQueue::Options notifications;
        ProcessEvents::Options events;
    };

    // The channel must outlive the core.
    explicit AgentCore(ServerChannel& channel);
    AgentCore(ServerChannel& channel, Options options);
    // Stops the main loop when it still runs; allows the reading of files again.
    ~AgentCore();
    AgentCore(const AgentCore&) = delete;
    AgentCore& operator=(const AgentCore&) = delete;

    // The mitigator becomes the listener of "blacklist" and of "whitelist".
    void registerHashListListeners(AssetManager& assets);

    // Starts the worker of the notification queue and the main-loop thread; it must not be running.
    void startMainLoop();
    // Sets the stop event, cancels the reading of files (FileDigestCache: a hash under way ends, a
    // scan's next ones fail at once, until the core is destroyed) and joins the main-loop thread (a
    // pending receive is cancelled), then stops the queue's worker, which drops what still waits.
    void stopMainLoop();

    ThreatManager& threatManager() { return threatManager_; }
    Mitigator& mitigator() { return mitigator_; }
    ProcessEvents& processEvents() { return processEvents_; }
    ProcessNotificationQueue& notifications() { return notifications_; }
    DriverMessageLoop& loop() { return loop_; }
    const win32::Win32Event& stopEvent() const { return stopEvent_; }

private:
    ThreatManager threatManager_;
    Mitigator mitigator_;
    ProcessEvents processEvents_;
    // Between the main loop and the graph and threat handlers: the loop only hands over.
    ProcessNotificationQueue notifications_;
    win32::Win32Event stopEvent_{true};
    DriverMessageLoop loop_;
    std::thread mainLoop_;
};

} // namespace tavrin
