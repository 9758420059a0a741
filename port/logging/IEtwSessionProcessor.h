// The consumer side of an event session: subscribes to providers and delivers their events.
#pragma once

#include <memory>

#include "windows.h"

namespace etw {

// A session handle shared by the session's users; empty for the in-process session.
using SessionHandle = std::shared_ptr<TRACEHANDLE>;

class IEtwSessionProcessor {
public:
    virtual ~IEtwSessionProcessor() = default;
    // Subscribes to one provider.
    virtual void enableProvider(const SessionHandle& handle) = 0;
    // Runs event delivery on the calling thread until stopped.
    virtual int process() = 0;
    // Ends delivery.
    virtual void stop() = 0;
};

} // namespace etw
