// The consumer side of the logging pipeline: subscribes to an event session, writes every event of
// the log provider through the writer that the configured mode names, and once at start packs old
// event-trace logs of the logs folder into "tavrin.etl.tar.gz".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "port/logging/EtwEvent.h"
#include "port/logging/IEtwSessionProcessor.h"
#include "port/logging/LogProcessorConfig.h"
#include "port/logging/LogWriter.h"
#include "port/service/TavrinService.h"

class LoggerSettingsSingleton;

namespace tavrin {

class LogProcessorService : public TavrinService {
public:
    // Subscribes once to the session; loads "logProcessorService.json"; with useLoggerSettings
    // brings the mode and the shared quick-logging flag into agreement.
    LogProcessorService(etw::SessionHandle handle, std::shared_ptr<etw::IEtwSessionProcessor> processor,
                        bool useLoggerSettings);
    ~LogProcessorService() override;

    int start() override;
    int stop() override;
    void onStarted() override {}
    bool acceptsStop() override { return true; }

    // The session's callback for every delivered record, on the delivering thread.
    void onEvent(etw::EtwEventRecord& record);

    // "text", "binary", "quickbinary", or two modes joined by '|' (a tee); anything else throws
    // std::runtime_error "Invalid LogWriter mode". stemPath is the plain stem (<logs>\Halvora).
    std::unique_ptr<ILogWriter> createWriter(const std::wstring& mode, const std::wstring& stemPath) const;
    // Replaces the current writer by one made from the configured mode, under the processor's lock.
    void resetWriter();

    bool oldEtlLogExists() const;
    static bool isOldEtlLog(const std::wstring& path);
    // Packs every old event-trace log of the folder into the archive and deletes them once the
    // archive is complete; a broken archive is removed and the logs stay.
    static void archiveOldLogs(const std::wstring& logsFolder, const std::wstring& archivePath);

    const LogProcessorConfig& config() const { return config_; }
    LogProcessorConfig& config() { return config_; }
    // The current writer (tests).
    ILogWriter* writer() const { return writer_.get(); }

private:
    LogProcessorConfig config_;
    etw::SessionHandle handle_;
    std::mutex lock_;
    std::unique_ptr<ILogWriter> writer_;
    std::shared_ptr<etw::IEtwSessionProcessor> processor_;
    std::thread thread_;
    std::wstring logsFolder_;
    std::shared_ptr<LoggerSettingsSingleton> loggerSettings_;
};

} // namespace tavrin
