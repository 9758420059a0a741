// The in-process event session: every event a log call hands to the provider is turned, on the
// logging thread, into the EVENT_RECORD a real session would deliver and passed to the callback
// once per subscription. Nothing is queued.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "port/logging/EtwEvent.h"
#include "port/logging/IEtwSessionProcessor.h"

namespace tavrin {

class InProcessEtwSessionProcessor : public etw::IEtwSessionProcessor {
public:
    using Callback = std::function<void(etw::EtwEventRecord&)>;
    using FlushCallback = std::function<void()>;

    // flush, when given, is what flush() runs: the consumer hands what it holds to its files.
    InProcessEtwSessionProcessor(PVOID userContext, Callback callback, FlushCallback flush = nullptr);

    // Each subscription makes the callback run once per event.
    void enableProvider(const etw::SessionHandle& handle) override;
    // Returns 0 at once: delivery happens on the logging threads.
    int process() override;
    // Empties the subscriptions and returns once no delivery is under way; later events reach nobody.
    void stop() override;

    // Delivers one event to every subscription, on the calling thread. A delivery raised from
    // inside a delivery on the same thread is dropped.
    void deliver(const etw::EtwEvent& event);
    // Runs the flush callback on the calling thread, unless this thread is delivering.
    void flush();

    const EVENT_RECORD& recordTemplate() const { return template_; }

private:
    std::vector<etw::SessionHandle> subscriptions_;
    EVENT_RECORD template_{};
    Callback callback_;
    FlushCallback flush_;
    std::mutex lock_;                          // guards the list against enableProvider and stop
    std::atomic<size_t> subscriptionCount_{0}; // what a delivery reads
    std::atomic<size_t> inFlight_{0};          // deliveries past their check of the count
    std::atomic<bool> stopping_{false};
};

} // namespace tavrin
