/*
 * Keeps one process-wide log pipeline, a session processor feeding a processor service, in a slot
 * guarded by a lock; neither is ever freed. Replacing or releasing the pipeline first takes out
 * and destroys the installed Log. The old pipeline is then destroyed after the lock is released.
 */
#include "port/logging/InProcessLogger.h"

#include <mutex>
#include <stdexcept>

#include "port/logging/InProcessEtwProvider.h"

namespace tavrin::InProcessLogger {

namespace {

std::mutex& pipelineLock() {
    static std::mutex* m = new std::mutex; // never destroyed: detached threads may log during exit
    return *m;
}

std::unique_ptr<LogPipeline>& pipelineSlot() {
    // Never freed, like the lock, so the slot stays usable while the process exits.
    static auto* slot = new std::unique_ptr<LogPipeline>;
    return *slot;
}

// Destroyed by the exit list: see registerProcessSlots.
struct ProcessSlots {
    ~ProcessSlots() { releasePipeline(); }
};

} // namespace

void registerProcessSlots() { static ProcessSlots slots; }

LogPipeline::~LogPipeline() {
    // The service stops and goes first; the processor's callbacks then find service_ null and drop
    // anything still arriving.
    if (service_) service_->stop();
    service_.reset();
    processor_.reset();
    handle_.reset();
}

void LogPipeline::createSessionProcessor() {
    processor_ = std::make_shared<InProcessEtwSessionProcessor>(
        nullptr,
        [this](etw::EtwEventRecord& record) {
            if (service_) service_->onEvent(record);
        },
        [this]() {
            if (service_) service_->flush();
        });
}

void LogPipeline::createProcessorService() {
    service_ = std::make_unique<InProcessLogProcessorService>(handle_, processor_);
}

std::unique_ptr<InProcessLog> LogPipeline::createLog() {
    return std::make_unique<InProcessLog>(std::make_unique<InProcessEtwProvider>(processor_.get()));
}

LogPipeline* pipeline() {
    std::lock_guard<std::mutex> g(pipelineLock());
    return pipelineSlot().get();
}

void installLog() {
    std::lock_guard<std::mutex> g(pipelineLock());
    if (!pipelineSlot()) throw std::runtime_error("not initialized");
    // The old Log goes before the new one is made, so no two Logs of this pipeline are installed
    // at once.
    Log::install(nullptr).reset();
    Log::install(pipelineSlot()->createLog());
}

InstalledLogHolder::~InstalledLogHolder() { Log::install(nullptr).reset(); }

std::unique_ptr<InstalledLogHolder> startPipeline() {
    registerProcessSlots();
    auto next = std::make_unique<LogPipeline>();
    next->createSessionProcessor();
    next->createProcessorService();
    std::unique_ptr<LogPipeline> previous;
    {
        std::lock_guard<std::mutex> g(pipelineLock());
        // No log call may still be inside the old pipeline when it goes.
        Log::install(nullptr).reset();
        previous = std::move(pipelineSlot());
        pipelineSlot() = std::move(next);
    }
    // Destroyed outside the lock, so stopping its service does not hold pipelineLock.
    previous.reset();
    auto holder = std::make_unique<InstalledLogHolder>();
    LogPipeline* current = pipeline();
    current->service()->start();
    return holder;
}

void releasePipeline() {
    std::unique_ptr<LogPipeline> previous;
    {
        std::lock_guard<std::mutex> g(pipelineLock());
        Log::install(nullptr).reset();
        previous = std::move(pipelineSlot());
    }
    // Done after the lock is released, like in startPipeline, so the service's stop runs unlocked.
    previous.reset();
}

} // namespace tavrin::InProcessLogger
