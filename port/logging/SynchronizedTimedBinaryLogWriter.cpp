#include "port/logging/SynchronizedTimedBinaryLogWriter.h"

#include "port/logging/Log.h"
#include "port/logging/LoggerSettingsSingleton.h"

namespace tavrin {

// The timer is deferred until settings_ is assigned, so timed rotations can publish from the first
// one.
SynchronizedTimedBinaryLogWriter::SynchronizedTimedBinaryLogWriter(std::wstring stemPath,
                                                                   const LogProcessorConfig* config)
    : TimedBinaryLogWriter(std::move(stemPath), config, DeferTimer{}) {
    auto settings = getLoggerSettings();
    if (!settings)
        LOG_ERROR(L"Failed to retrieve quick logger notification event. (LoggerSettings init failed) Using dummy event "
                  L"instead.");
    {
        // Assigned under lock_ because onRotated reads settings_ under the same lock on the timer
        // thread.
        std::lock_guard<std::mutex> g(lock_);
        settings_ = std::move(settings);
    }
    startTimer();
}

// Stopping here, before settings_ is destroyed, lets a running rotation finish while it still
// exists.
SynchronizedTimedBinaryLogWriter::~SynchronizedTimedBinaryLogWriter() { stopTimer(); }

void SynchronizedTimedBinaryLogWriter::onRotated(const std::wstring& closedPath) {
    if (settings_) {
        size_t cut = closedPath.find_last_of(L"\\/");
        std::wstring name = cut == std::wstring::npos ? closedPath : closedPath.substr(cut + 1);
        // Longer names are skipped, since setQuickLogPath would throw; other exceptions are
        // swallowed so rotation continues.
        if (name.size() <= LoggerSettingsSingleton::kMaxQuickLogName) {
            try {
                settings_->setQuickLogPath(name);
            } catch (...) {
            }
        }
    }
    TimedBinaryLogWriter::onRotated(closedPath);
}

} // namespace tavrin
