// The communicator's queue of OS-event graph items and the system traces that carry them to the
// management server.
#include <algorithm>
#include <chrono>
#include <utility>

#include "Communicator/Communicator.h"
#include "Communicator/Messages.h"
#include "Communicator/ServerProtocol.h"
#include "config/AgentParamsHolder.h"
#include "port/checksums/MurmurHash.h"
#include "port/logging/Log.h"

// This file's records carry the communicator's source file name.
#define CLOG(level, ...) LOG_AT(::tavrin::LogLevel::level, "Communicator", __VA_ARGS__)

namespace tavrin {

namespace {

uint64_t steadyMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

bool isGraphEnd(const web::json::value& item) {
    if (!item.is_object()) return false;
    const auto& object = item.as_object();
    const auto type = object.find("_type");
    return type != object.end() && type->second.is_string() && type->second.as_string() == "graphEnd";
}

} // namespace

size_t Communicator::DigestHash::operator()(const Sha1Digest& digest) const noexcept {
    return static_cast<size_t>(murmurHash64(digest.data(), static_cast<uint32_t>(digest.size())));
}

void Communicator::queueOsEvents(std::vector<web::json::value> items) {
    std::lock_guard guard(osEventLock);
    for (web::json::value& item : items) osEvents_.push_back(std::move(item));
}

bool Communicator::isImageReported(const Sha1Digest& digest) const { return reportedImageHashes_.count(digest) != 0; }

void Communicator::addReportedImageHash(const Sha1Digest& digest) { reportedImageHashes_.insert(digest); }

size_t Communicator::queuedOsEvents() const {
    std::lock_guard guard(osEventLock);
    return osEvents_.size();
}

uint32_t Communicator::eventsPerSystemTrace() {
    auto params = configuration_.read();
    return params->communicatorConfig.readEventsPerSystemTrace();
}

bool Communicator::isOsEventFlushDue(size_t queued, uint32_t eventsPerTrace, uint64_t elapsedMs,
                                     uint64_t intervalMs) {
    return queued >= eventsPerTrace || elapsedMs > intervalMs;
}

void Communicator::checkOsEventFlush() {
    const size_t queued = queuedOsEvents();
    const uint32_t perTrace = eventsPerSystemTrace();
    const uint64_t now = steadyMs();
    const uint64_t last = lastFlushMs_->load();
    const uint64_t elapsed = now > last ? now - last : 0;
    if (!isOsEventFlushDue(queued, perTrace, elapsed, static_cast<uint64_t>(options_.systemTraceInterval.count())))
        return;
    // One flush at a time: a new one starts only when the last has ended.
    if (flushTask_ != pplx::task<void>() && !flushTask_.is_done()) return;
    flushTask_ = pplx::create_task([this] {
        // Nobody waits on the task for its outcome: its failures end here.
        try {
            flushOsEvents();
        } catch (const std::exception& e) {
            CLOG(Error, L"Exception thrown while flushing OsEvents: %S", e.what());
        } catch (...) {
            CLOG(Error, L"Unknown exception thrown while flushing OsEvents.");
        }
    });
}

void Communicator::flushOsEvents() {
    const size_t n = queuedOsEvents();
    if (n == 0) return;
    CLOG(Trace, L"Flushing OsEvents queue");
    size_t taken = 0;
    // Items queued meanwhile go out too when a batch reaches them; a batch that takes nothing means
    // the queue ran dry.
    while (taken < n) {
        const size_t got = sendSystemTrace();
        if (got == 0) break;
        taken += got;
    }
}

size_t Communicator::sendSystemTrace() {
    const size_t queued = queuedOsEvents();
    if (queued == 0) return 0;
    const uint32_t perTrace = eventsPerSystemTrace();
    CLOG(Trace, L"Sending a single system-trace containing %d events", perTrace);
    if (options_.beforeSystemTraceBatch) options_.beforeSystemTraceBatch();

    std::vector<web::json::value> batch;
    // Room for what can come, not for a configured number that may be huge.
    batch.reserve(std::min<size_t>(perTrace, queued));
    size_t count = 0;
    {
        std::lock_guard guard(osEventLock);
        bool markerTaken = false;
        while (!osEvents_.empty() && (batch.size() < perTrace || !markerTaken)) {
            web::json::value& front = osEvents_.front();
            if (isGraphEnd(front))
                markerTaken = true;
            else
                batch.push_back(std::move(front));
            osEvents_.pop_front();
            ++count;
        }
    }

    const auto notification = Messages::createSystemTraceNotification(batch);
    std::shared_ptr<std::atomic<uint64_t>> lastFlush = lastFlushMs_;
    sendNotification(ServerProtocol::kSystemTracePath, notification->getData())
        .then([lastFlush](pplx::task<web::json::value> delivery) {
            try {
                delivery.get();
                lastFlush->store(steadyMs());
            } catch (const std::exception& e) {
                CLOG(Error, L"Exception thrown while dispatching system trace: %S", e.what());
            } catch (...) {
                CLOG(Error, L"Unknown exception thrown while dispatching system trace.");
            }
        });
    return count;
}

} // namespace tavrin
