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
#include "port/errors/ScopeGuard.h"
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

// Items a flush takes before it compacts the heap at its end.
constexpr size_t kCompactAfterItems = 1000;

// The text of an end marker: what queueOsEvents keeps for any item that is one.
const std::string kGraphEndText = "{\"_type\":\"graphEnd\"}";

} // namespace

size_t Communicator::DigestHash::operator()(const Sha1Digest& digest) const noexcept {
    return static_cast<size_t>(murmurHash64(digest.data(), static_cast<uint32_t>(digest.size())));
}

void Communicator::queueOsEvents(std::vector<web::json::value> items) {
    // Text is a fraction of the JSON values' size; it is made before the lock is taken.
    std::vector<std::string> texts;
    texts.reserve(items.size());
    size_t bytes = 0;
    for (const web::json::value& item : items) {
        texts.push_back(isGraphEnd(item) ? kGraphEndText : item.serialize());
        bytes += texts.back().size();
    }
    std::lock_guard guard(osEventLock);
    // Room is made by dropping whole graphs, the oldest first (a graph's items go together).
    while (!osEvents_.empty() && osEventBytes_ + bytes > options_.maxOsEventBytes) {
        bool ended = false;
        while (!osEvents_.empty() && !ended) {
            ended = osEvents_.front() == kGraphEndText;
            if (!ended) ++osEventsDropped_;
            osEventBytes_ -= osEvents_.front().size();
            osEvents_.pop_front();
        }
    }
    if (osEventBytes_ + bytes > options_.maxOsEventBytes) {
        for (const std::string& text : texts) osEventsDropped_ += text == kGraphEndText ? 0 : 1;
        return;
    }
    for (std::string& text : texts) osEvents_.push_back(std::move(text));
    osEventBytes_ += bytes;
}

bool Communicator::isImageReported(const Sha1Digest& digest) const {
    std::lock_guard guard(reportedLock_);
    return reportedImageHashes_.count(digest) != 0;
}

void Communicator::addReportedImageHash(const Sha1Digest& digest) {
    std::lock_guard guard(reportedLock_);
    if (reportedImageHashes_.size() >= options_.maxReportedImages) reportedImageHashes_ = {};
    reportedImageHashes_.insert(digest);
}

size_t Communicator::queuedOsEvents() const {
    std::lock_guard guard(osEventLock);
    return osEvents_.size();
}

size_t Communicator::queuedOsEventBytes() const {
    std::lock_guard guard(osEventLock);
    return osEventBytes_;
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
    // A flush that sent many items compacts the heap at its end: what the items took goes back.
    const ScopeGuard compact(ScopeGuard::When::Always, L"OS-event flush", [&taken] {
        if (taken >= kCompactAfterItems) HeapCompact(GetProcessHeap(), 0);
    });
    while (taken < n) {
        {
            // While the server does not answer, the items wait here, in the bounded queue.
            std::unique_lock lock(traceFlow_->mutex);
            traceFlow_->answered.wait(lock, [this] {
                return traceFlow_->closing || traceFlow_->inFlight < options_.maxSystemTracesInFlight;
            });
            if (traceFlow_->closing) return;
        }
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

    std::vector<std::string> texts;
    // Room for what can come, not for a configured number that may be huge.
    texts.reserve(std::min<size_t>(perTrace, queued));
    size_t count = 0;
    uint64_t dropped = 0;
    {
        std::lock_guard guard(osEventLock);
        bool markerTaken = false;
        while (!osEvents_.empty() && (texts.size() < perTrace || !markerTaken)) {
            std::string& front = osEvents_.front();
            osEventBytes_ -= front.size();
            if (front == kGraphEndText)
                markerTaken = true;
            else
                texts.push_back(std::move(front));
            osEvents_.pop_front();
            ++count;
        }
        if (osEvents_.empty()) std::swap(dropped, osEventsDropped_);
    }
    if (dropped != 0)
        CLOG(Warn, L"Dropped %d OS events while the queue was full (%d bytes at most)", static_cast<int>(dropped),
             static_cast<int>(std::min<size_t>(options_.maxOsEventBytes, 0x7FFFFFFF)));

    // The items are already text: the body is put together from them, not parsed and written again.
    std::string body = Messages::systemTraceBodyText(texts);
    texts = {};
    std::shared_ptr<std::atomic<uint64_t>> lastFlush = lastFlushMs_;
    std::shared_ptr<SystemTraceFlow> flow = traceFlow_;
    {
        std::lock_guard lock(flow->mutex);
        ++flow->inFlight;
    }
    // Beyond the notification queue's bound a system trace is the first to go (its items with it).
    enqueueNotificationText(ServerProtocol::kSystemTracePath, std::move(body), commsCancellation_.get_token(),
                            NotificationKind::SystemTrace)
        .then([lastFlush, flow](pplx::task<web::json::value> delivery) {
            try {
                delivery.get();
                lastFlush->store(steadyMs());
            } catch (const std::exception& e) {
                CLOG(Error, L"Exception thrown while dispatching system trace: %S", e.what());
            } catch (...) {
                CLOG(Error, L"Unknown exception thrown while dispatching system trace.");
            }
            {
                std::lock_guard lock(flow->mutex);
                --flow->inFlight;
            }
            flow->answered.notify_all();
        });
    return count;
}

} // namespace tavrin
