// The agent's logging pipeline: its Log feeds a provider that delivers every event, on the logging
// thread, through the in-process session to the log processor service and its writer.
#pragma once

#include <memory>

#include "port/logging/InProcessEtwSessionProcessor.h"
#include "port/logging/IEtwSessionProcessor.h"
#include "port/logging/Log.h"
#include "port/logging/LogProcessorService.h"

namespace tavrin::InProcessLogger {

// The agent's Log: a Log over a provider that feeds the pipeline's session processor.
class InProcessLog : public Log {
public:
    using Log::Log;
};

// The log processor service of the in-process session, without shared logger settings.
class InProcessLogProcessorService : public LogProcessorService {
public:
    InProcessLogProcessorService(etw::SessionHandle handle, std::shared_ptr<etw::IEtwSessionProcessor> processor)
        : LogProcessorService(std::move(handle), std::move(processor), false) {}
};

class LogPipeline {
public:
    LogPipeline() = default;
    // Stops the service, then releases the service, the processor and the handle.
    ~LogPipeline();
    LogPipeline(const LogPipeline&) = delete;
    LogPipeline& operator=(const LogPipeline&) = delete;

    // A processor (user context 0) whose callback hands every record to the service.
    void createSessionProcessor();
    // The service over the pipeline's handle and processor; it subscribes once.
    void createProcessorService();
    // A new Log whose provider points at the pipeline's processor. It must be destroyed before
    // the pipeline.
    std::unique_ptr<InProcessLog> createLog();

    InProcessEtwSessionProcessor* processor() const { return processor_.get(); }
    InProcessLogProcessorService* service() const { return service_.get(); }

private:
    etw::SessionHandle handle_;
    std::shared_ptr<InProcessEtwSessionProcessor> processor_;
    std::unique_ptr<InProcessLogProcessorService> service_;
};

// The process-wide pipeline, or null.
LogPipeline* pipeline();

// Replaces the process-wide Log by a new one made by the process-wide pipeline; throws
// std::runtime_error "not initialized" without a pipeline.
void installLog();

// Stands for one installation of the pipeline's Log: made by installLog, and on destruction takes
// out whatever Log is installed at that moment and destroys it.
class InstalledLogHolder {
public:
    InstalledLogHolder() { installLog(); }
    ~InstalledLogHolder();
    InstalledLogHolder(const InstalledLogHolder&) = delete;
    InstalledLogHolder& operator=(const InstalledLogHolder&) = delete;
};

// Registers the clean-up of the process-wide Log and pipeline with the run-time's exit list (once):
// at exit the installed Log is taken out and destroyed, then the pipeline (its service stops and its
// writer hands every buffered record to the files), so nothing a log call accepted is lost when the
// process ends in order. The exit list runs clean-ups in the reverse order of their registration:
// a program registers these before its other process-wide objects, whose destructors may still log
// (the agent's entry does so before main, ahead of its configuration, asset store and crash
// handler). startPipeline registers them when nothing did before.
void registerProcessSlots();

// Builds the pipeline and starts it, in an order in which no log call reaches a freed processor:
// take out and destroy the installed Log, replace the process-wide pipeline, install a Log made by
// the new one, start its service. Returns the holder of the installation. An exception from the
// service's start passes out and leaves the pipeline in place; the holder made for the
// installation goes with the exception, and with it the installed Log.
std::unique_ptr<InstalledLogHolder> startPipeline();

// Takes out and destroys the installed Log, then destroys the process-wide pipeline (stopping its
// service).
void releasePipeline();

} // namespace tavrin::InProcessLogger
