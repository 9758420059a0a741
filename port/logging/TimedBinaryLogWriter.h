// The quick log: a binary writer on the stem with "_quick" appended that also rotates every
// "rotationInterval" seconds, counted from the last rotation of either kind.
#pragma once

#include <exception>
#include <memory>
#include <mutex>

#include "port/logging/BinaryLogWriter.h"
#include "port/sync/RepeatingTimer.h"

namespace tavrin {

class TimedBinaryLogWriter : public BinaryLogWriter {
public:
    // stemPath is the plain stem (such as <logs>\Halvora); the writer appends "_quick".
    TimedBinaryLogWriter(std::wstring stemPath, const LogProcessorConfig* config);
    ~TimedBinaryLogWriter() override;

    void write(etw::EtwEventRecord& record) override;
    // Flushes under the writer's lock: the timer thread rotates concurrently.
    void flush() override;
    // The timer's action: rotates under the writer's lock, even when "rotate" is false.
    void onTimer();
    // The ERROR line of a timer that failed to stop (an exception of any kind).
    static void logStopFailure(std::exception_ptr failure);

protected:
    struct DeferTimer {};
    TimedBinaryLogWriter(std::wstring stemPath, const LogProcessorConfig* config, DeferTimer);
    void startTimer();
    // Stops the timer and waits for a running rotation; the most derived destructor calls it first.
    void stopTimer();
    void onRotated(const std::wstring& closedPath) override;

    std::mutex lock_;

private:
    std::unique_ptr<RepeatingTimer> timer_;
};

} // namespace tavrin
