// What the agent does with the driver's process notifications: a created process whose image has
// not been reported in this run becomes one OS-event graph in the server channel's queue; a
// process the driver blocked becomes a threat.
#pragma once

#include <chrono>

#include "protocol/MonitorProtocol.h"
#include "agent/Mitigator.h"
#include "agent/ServerChannel.h"

namespace tavrin {

// Receives the process notifications of the driver's port, one at a time, on the main loop.
class ProcessNotificationHandler {
public:
    virtual ~ProcessNotificationHandler() = default;
    virtual void handleProcessCreation(const ProcessNotification& notification) = 0;
    virtual void handleProcessVeto(const ProcessNotification& notification) = 0;
};

class ProcessEvents : public ProcessNotificationHandler {
public:
    struct Options {
        // How long a created process's command line is waited for (its exec, which the driver lets go
        // on before the agent reads, is over within a moment on a machine that is not overloaded).
        std::chrono::milliseconds programWait{50};
    };

    // Both must outlive this object.
    ProcessEvents(ServerChannel* channel, ThreatManager* threatManager);
    ProcessEvents(ServerChannel* channel, ThreatManager* threatManager, Options options);

    // The graph of the process (parent image when known, process, process image, parent, creation
    // edge, end marker), built whole and then queued in one step, the first time its image digest
    // is seen. The image's digest is the notification's (the image is not read); the parent's is
    // that of the file the parent runs. The process's command line is its program's own, read once
    // the process runs the notified image (at most `programWait` is waited for that), else empty. A live
    // read of the process that fails is tried again, then the process node keeps what the
    // notification tells; a failed read of the parent throws, and the digest is then not marked.
    void handleProcessCreation(const ProcessNotification& notification) override;
    // A threat of type 3 whose whole graph carries one group (the process id and the current time).
    void handleProcessVeto(const ProcessNotification& notification) override;

private:
    ServerChannel* channel_;
    ThreatManager* threatManager_;
    Options options_;
};

} // namespace tavrin
