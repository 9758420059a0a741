#include "port/logging/TimedBinaryLogWriter.h"

#include <algorithm>
#include <exception>

#include "port/logging/Log.h"
#include "port/logging/LogProcessorConfig.h"
#include "port/logging/LoggerSettingsSingleton.h"
#include "port/strings/Strings.h"

namespace tavrin {

TimedBinaryLogWriter::TimedBinaryLogWriter(std::wstring stemPath, const LogProcessorConfig* config)
    : TimedBinaryLogWriter(std::move(stemPath), config, DeferTimer{}) {
    startTimer();
}

TimedBinaryLogWriter::TimedBinaryLogWriter(std::wstring stemPath, const LogProcessorConfig* config, DeferTimer)
    : BinaryLogWriter(stemPath + getQuickLogSuffix(), config) {}

void TimedBinaryLogWriter::startTimer() {
    // 64-bit milliseconds, at least one second.
    uint64_t ms = std::max<uint64_t>(static_cast<uint64_t>(config()->rotationInterval) * 1000u, 1000u);
    auto timer = std::make_unique<RepeatingTimer>(std::chrono::milliseconds(ms), [this]() { onTimer(); });
    // The timer's thread reads the pointer in onRotated, under the writer's lock.
    std::lock_guard<std::mutex> g(lock_);
    timer_ = std::move(timer);
}

TimedBinaryLogWriter::~TimedBinaryLogWriter() { stopTimer(); }

void TimedBinaryLogWriter::stopTimer() {
    try {
        if (timer_) timer_->stop();
    } catch (...) {
        logStopFailure(std::current_exception());
    }
}

void TimedBinaryLogWriter::logStopFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        LOG_ERROR(L"Exception in tavrin::TimedBinaryLogWriter::~TimedBinaryLogWriter: %s", utf8ToUtf16(e.what()));
    } catch (...) {
        LOG_ERROR(L"Raw exception in tavrin::TimedBinaryLogWriter::~TimedBinaryLogWriter!");
    }
}

void TimedBinaryLogWriter::write(etw::EtwEventRecord& record) {
    std::optional<RotationFailure> failure;
    {
        std::lock_guard<std::mutex> g(lock_);
        writeRecord(*record.record);
        failure = takeRotationFailure();
    }
    logRotationFailure(failure);
}

void TimedBinaryLogWriter::flush() {
    std::lock_guard<std::mutex> g(lock_);
    flushBuffer();
}

void TimedBinaryLogWriter::onTimer() {
    // The timer thread raises no log line: a line would wait for the log processor's lock, which a
    // thread destroying this writer holds while it waits for this callback to end. A failed
    // deletion of an old file is dropped here.
    std::lock_guard<std::mutex> g(lock_);
    rotateQuietly();
    takeRotationFailure();
}

void TimedBinaryLogWriter::onRotated(const std::wstring&) {
    if (timer_) timer_->restart();
}

} // namespace tavrin
