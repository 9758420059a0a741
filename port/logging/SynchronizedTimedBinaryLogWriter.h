// The quick log whose completed files are published in the logger settings shared with other
// processes: the file name in "Global\AgentLogSet", then "Global\AgentLogEvent" set.
#pragma once

#include <memory>

#include "port/logging/TimedBinaryLogWriter.h"

class LoggerSettingsSingleton;

namespace tavrin {

class SynchronizedTimedBinaryLogWriter : public TimedBinaryLogWriter {
public:
    SynchronizedTimedBinaryLogWriter(std::wstring stemPath, const LogProcessorConfig* config);
    ~SynchronizedTimedBinaryLogWriter() override;

protected:
    void onRotated(const std::wstring& closedPath) override;

private:
    std::shared_ptr<LoggerSettingsSingleton> settings_;
};

} // namespace tavrin
