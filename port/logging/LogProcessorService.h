// The consumer side of the logging pipeline: subscribes to an event session, writes every event of
// the log provider through the writer that the configured mode names, and once at start packs old
// event-trace logs of the logs folder into "tavrin.etl.tar.gz".
//
// Writers buffer what they write. From start to stop a flush thread hands what was written to the
// files within kFlushInterval, so a person reading a live log sees every line about a second
// after it was logged; stop flushes, and so does flush() (the crash handler's last step).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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

    // Also starts the flush thread (whatever "logging" says: the writer exists either way).
    int start() override;
    // Also ends the flush thread and flushes the writer.
    int stop() override;
    void onStarted() override {}
    bool acceptsStop() override { return true; }

    // The session's callback for every delivered record, on the delivering thread.
    void onEvent(etw::EtwEventRecord& record);
    // Hands every record written so far to the files, under the processor's lock. Does nothing on
    // a thread that already holds that lock (a writer that logs).
    void flush();

    // The longest a written record waits in a writer's buffer while the service runs.
    static constexpr std::chrono::milliseconds kFlushInterval{1000};
    // Tests shorten the interval; it applies to services started afterwards.
    static void setFlushIntervalForTests(std::chrono::milliseconds interval);

    // "text", "binary", "quickbinary", or two modes joined by '|' (a tee); anything else throws
    // std::runtime_error "Invalid LogWriter mode". stemPath is the plain stem (<logs>\Halvora).
    std::unique_ptr<ILogWriter> createWriter(const std::wstring& mode, const std::wstring& stemPath) const;
    // Replaces the current writer by one made from the configured mode, under the processor's lock.
    void resetWriter();

    bool oldEtlLogExists() const;
    // Whether start began the task that archives old event-trace logs.
    bool archiveStarted() const { return archiveStarted_; }
    static bool isOldEtlLog(const std::wstring& path);
    // Packs every old event-trace log of the folder into the archive and deletes them once the
    // archive is complete; a broken archive is removed and the logs stay.
    static void archiveOldLogs(const std::wstring& logsFolder, const std::wstring& archivePath);

    const LogProcessorConfig& config() const { return config_; }
    LogProcessorConfig& config() { return config_; }
    // The current writer (tests).
    ILogWriter* writer() const { return writer_.get(); }

private:
    void startFlushThread();
    void stopFlushThread();
    void flushLoop(std::chrono::milliseconds interval);

    LogProcessorConfig config_;
    etw::SessionHandle handle_;
    std::mutex lock_;
    std::unique_ptr<ILogWriter> writer_;
    std::shared_ptr<etw::IEtwSessionProcessor> processor_;
    std::thread thread_;
    std::wstring logsFolder_;
    std::shared_ptr<LoggerSettingsSingleton> loggerSettings_;
    bool archiveStarted_ = false;

    // 1 once a record was written since the last flush (written under the processor's lock; the
    // flush thread waits on it); 2 asks the flush thread to end.
    std::atomic<uint32_t> unflushed_{0};
    std::mutex flushThreadLock_;
    std::condition_variable flushThreadWake_;
    bool flushThreadStop_ = false;
    std::thread flushThread_;
};

} // namespace tavrin
