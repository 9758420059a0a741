// The communicator as a whole (construction, start, stop) and its notification path: the queue
// and the communications thread.
#include "Communicator/Communicator.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "config/AgentParamsHolder.h"
#include "config/AssetManager.h"
#include "port/errors/Throw.h"
#include "port/logging/Log.h"
#include "port/strings/Strings.h"
#include "port/sync/TaskUtilities.h"
#include "windows.h"

namespace tavrin {

namespace {

// A notification queue that held this much is followed by a compaction of the heap once it drained.
constexpr size_t kCompactAfterQueuedBytes = 1u << 20;

// Makes a new exception pointer on each call, so every failed completion gets its own
// runtime_error("shutting down").
std::exception_ptr shuttingDown() { return std::make_exception_ptr(std::runtime_error("shutting down")); }

// A token cancelled when any of the given tokens is. Unlike the library's linked source, it takes
// its callbacks off the given tokens again when it goes away, so the communications token does not
// collect one registration per notification sent.
class LinkedCancellation {
public:
    // Tokens that can never be cancelled are skipped, since a callback on them would never run.
    // Each callback holds its own copy of the source, which shares state with source_, so
    // cancelling through the copy cancels token().
    explicit LinkedCancellation(std::initializer_list<pplx::cancellation_token> tokens) {
        for (const pplx::cancellation_token& token : tokens) {
            if (!token.is_cancelable()) continue;
            pplx::cancellation_token_source source = source_;
            registrations_.emplace_back(token, token.register_callback([source]() mutable { source.cancel(); }));
        }
    }
    // The object must outlive every use of token(); dispatch keeps it as a local for the length of
    // the whole retry loop.
    ~LinkedCancellation() {
        for (auto& [token, registration] : registrations_) token.deregister_callback(registration);
    }
    LinkedCancellation(const LinkedCancellation&) = delete;
    LinkedCancellation& operator=(const LinkedCancellation&) = delete;

    pplx::cancellation_token token() const { return source_.get_token(); }

private:
    pplx::cancellation_token_source source_;
    // Each registration is stored with its token, because deregistering needs that same token.
    std::vector<std::pair<pplx::cancellation_token, pplx::cancellation_token_registration>> registrations_;
};

} // namespace

// lastFlushMs_ starts at the steady-clock time of construction, in milliseconds, held in a shared
// atomic.
Communicator::Communicator(const std::wstring& mgmtServer, const std::wstring& proxy,
                           const Structs::AgentParams::CommunicatorConfig& communicatorConfig,
                           AgentParamsHolder& configuration, AssetManager& assets, const std::wstring& agentUid,
                           Options options)
    : notificationMaxIntervalMs_(communicatorConfig.notificationMaxIntervalMS),
      notificationInitialBackoffMs_(communicatorConfig.notificationInitialBackoffMS),
      options_(std::move(options)),
      configuration_(configuration),
      assets_(assets),
      client_(CommunicatorClient::makeBaseUri(mgmtServer), CommunicatorClient::makeConfig(proxy), agentUid,
              CommunicatorClient::Options{options_.registrationInterval}),
      lastFlushMs_(std::make_shared<std::atomic<uint64_t>>(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count()))) {
    // Cancelling the communications token sets stopEvent_, which wakes the communications thread
    // from its wait even when no notification is pending. The registration is kept so that stop()
    // can remove it.
    commsStopRegistration_ = commsCancellation_.get_token().register_callback([this] { stopEvent_.set(); });
    commsStopRegistered_ = true;
}

// Delegates with default Options.
Communicator::Communicator(const std::wstring& mgmtServer, const std::wstring& proxy,
                           const Structs::AgentParams::CommunicatorConfig& communicatorConfig,
                           AgentParamsHolder& configuration, AssetManager& assets, const std::wstring& agentUid)
    : Communicator(mgmtServer, proxy, communicatorConfig, configuration, assets, agentUid, Options{}) {}

Communicator::~Communicator() {
    // After an explicit stop() the destructor does nothing. Otherwise it stops here and swallows
    // exceptions, since an exception leaving a destructor would end the program.
    if (stopped_) return;
    try {
        stop();
    } catch (const std::exception& e) {
        LOG_ERROR(L"Exception in destructor for Communicator: %S", e.what());
    } catch (...) {
        LOG_ERROR(L"Unknown exception in destructor for Communicator");
    }
}

std::unique_ptr<CommandHandlerBinding> Communicator::makeCommandHandlerBinding(CommunicatorCommandHandler* handler) {
    return std::make_unique<CommandHandlerBinding>(handler);
}

void Communicator::setCommandHandlerBinding(std::unique_ptr<CommandHandlerBinding> binding) {
    // The previous binding is destroyed here, while bindingMutex_ is still held.
    std::lock_guard guard(bindingMutex_);
    commandHandlerBinding_ = std::move(binding);
}

void Communicator::start() {
    LOG_INFO(L"Communicator() starting up...");
    stopped_ = false;
    // A second start() creates no second communications thread, but startKeepAliveThread is still
    // called.
    if (!commsThreadHandle_.joinable()) {
        {
            std::lock_guard guard(queueMutex_);
            // Both flags are set under queueMutex_ before the thread exists, so
            // enqueueNotificationText never sees the communicator started but not running during
            // startup.
            commsStarted_ = true;
            commsRunning_ = true;
        }
        pplx::cancellation_token token = commsCancellation_.get_token();
        // The token is copied into the thread, which runs until stop() cancels it.
        commsThreadHandle_ = std::thread([this, token] { communicationsThread(token); });
    }
    startKeepAliveThread();
    LOG_INFO(L"Communicator() started.");
}

void Communicator::stop() {
    LOG_INFO(L"Communicator() is being stopped...");
    {
        // From here on nothing is accepted.
        std::lock_guard guard(queueMutex_);
        // closing_ is set before any cancellation, so notifications that arrive during shutdown
        // are refused rather than queued behind a thread that is exiting.
        closing_ = true;
    }
    {
        // A flush waiting for an answer ends; its items stay queued.
        std::lock_guard guard(traceFlow_->mutex);
        traceFlow_->closing = true;
    }
    traceFlow_->answered.notify_all();
    // Cancelling sets stopEvent_ through the registered callback and cancels the linked token of
    // any dispatch in progress, so join() does not wait out a retry loop.
    commsCancellation_.cancel();
    if (commsThreadHandle_.joinable()) commsThreadHandle_.join();
    // Removed only after the thread has ended; the flag keeps a second stop() from deregistering
    // again.
    if (commsStopRegistered_) {
        commsCancellation_.get_token().deregister_callback(commsStopRegistration_);
        commsStopRegistered_ = false;
    }
    // The keep-alive thread is stopped after the communications thread, through both its event and
    // its token.
    keepAliveStopEvent_.set();
    keepAliveCancellation_.cancel();
    if (keepAliveThreadHandle_.joinable()) keepAliveThreadHandle_.join();
    // A flush still running uses the communicator.
    if (flushTask_ != pplx::task<void>()) {
        try {
            flushTask_.wait();
        } catch (...) {
            // The flush logs its own failures.
        }
    }
    // Anything the communications thread left behind, or anything queued before a start, fails
    // with "shutting down". Any remaining drop counts are then logged without the usual
    // conditions.
    failQueuedNotifications();
    reportDrops(true);
    stopped_ = true;
    LOG_INFO(L"Communicator() was stopped...");
}

// --- Notifications ---------------------------------------------------------------------------------

pplx::task<web::json::value> Communicator::sendNotification(const std::wstring& path, const web::json::value& body,
                                                            NotificationKind kind) {
    // Uses only the communications token, so the notification is cancelled only when the
    // communicator stops.
    return enqueueNotification(path, body, commsCancellation_.get_token(), kind);
}

size_t Communicator::queuedNotifications() {
    std::lock_guard guard(queueMutex_);
    return notificationQueue_.size();
}

size_t Communicator::queuedNotificationBytes() {
    std::lock_guard guard(queueMutex_);
    return queuedBytes_;
}

pplx::task<web::json::value> Communicator::enqueueNotification(const std::wstring& path, const web::json::value& body,
                                                               pplx::cancellation_token token, NotificationKind kind) {
    // The text is a fraction of the JSON value's size; it is made before the lock is taken.
    return enqueueNotificationText(path, body.is_null() ? std::string() : body.serialize(), std::move(token), kind);
}

pplx::task<web::json::value> Communicator::enqueueNotificationText(const std::wstring& path, std::string body,
                                                                   pplx::cancellation_token token,
                                                                   NotificationKind kind) {
    pplx::task_completion_event<web::json::value> completion;
    QueuedNotification queued{path, std::move(body), token, completion, kind, 0};
    // The estimate is the struct plus the path characters plus the body bytes. With a 2-byte
    // wchar_t, a 10-character path and a 200-byte body add 220 to sizeof(QueuedNotification).
    queued.bytes = sizeof(QueuedNotification) + queued.path.size() * sizeof(wchar_t) + queued.body.size();
    std::vector<QueuedNotification> dropped;
    bool accepted = true;
    {
        std::lock_guard guard(queueMutex_);
        // Accepted before the start (it waits in the queue) and while the communications thread
        // runs, until stopping begins.
        if (closing_ || (commsStarted_ && !commsRunning_)) {
            // The task is created from an event that is already set, so the caller sees the
            // failure at once.
            completion.set_exception(shuttingDown());
            return pplx::create_task(completion);
        }
        // Kept notifications are queued even when makeRoom could not get under the bound, so
        // queuedBytes_ can go above maxQueuedNotificationBytes.
        if (!makeRoom(kind, queued.bytes, dropped) && kind != NotificationKind::Kept) {
            // Nothing that yields to it makes room: this one goes.
            countDropped(queued);
            accepted = false;
        } else {
            queuedBytes_ += queued.bytes;
            queuedBytesByKind_[static_cast<int>(kind)] += queued.bytes;
            peakQueuedBytes_ = std::max(peakQueuedBytes_, queuedBytes_);
            notificationQueue_.push_back(std::move(queued));
        }
    }
    // A notification dropped by the bound ends as one the server declined: its continuations run.
    for (QueuedNotification& notification : dropped) notification.completion.set(web::json::value::null());
    // reportDrops takes queueMutex_ itself, so it is called only after the lock has been released.
    if (!dropped.empty() || !accepted) reportDrops(false);
    if (!accepted) {
        completion.set(web::json::value::null());
        return pplx::create_task(completion);
    }
    // The event stays set until the thread resets it, so several enqueues before the thread wakes
    // are drained in one pass.
    newNotificationEvent_.set();
    return pplx::create_task(completion);
}

bool Communicator::makeRoom(NotificationKind kind, size_t bytes, std::vector<QueuedNotification>& dropped) {
    const size_t bound = options_.maxQueuedNotificationBytes;
    const auto fits = [&] { return queuedBytes_ + bytes <= bound; };
    // Victims are tried in this order: system traces, then repeated threats. The search ends at
    // the first victim kind whose value is above the new notification's kind.
    for (const NotificationKind victim : {NotificationKind::SystemTrace, NotificationKind::RepeatedThreat}) {
        if (fits()) return true;
        // Only what yields to the new notification: a system trace never pushes out a threat.
        if (static_cast<int>(victim) > static_cast<int>(kind)) break;
        size_t& ofKind = queuedBytesByKind_[static_cast<int>(victim)];
        // Scans from the front, so the oldest notifications of the victim kind go first. It stops
        // once the new one fits or no bytes of that kind remain.
        for (auto it = notificationQueue_.begin(); ofKind != 0 && !fits() && it != notificationQueue_.end();) {
            if (it->kind != victim) {
                ++it;
                continue;
            }
            queuedBytes_ -= it->bytes;
            ofKind -= it->bytes;
            countDropped(*it);
            dropped.push_back(std::move(*it));
            // erase returns the next element, so the scan stays valid after a removal.
            it = notificationQueue_.erase(it);
        }
    }
    return fits();
}

void Communicator::countDropped(const QueuedNotification& notification) {
    // The episode starts with the first drop after the counters were last cleared, and reportDrops
    // measures dropReportInterval from here.
    if (droppedTraces_ == 0 && droppedRepeats_ == 0) dropEpisodeStart_ = std::chrono::steady_clock::now();
    if (notification.kind == NotificationKind::SystemTrace)
        ++droppedTraces_;
    else
        ++droppedRepeats_;
}

void Communicator::reportDrops(bool force) {
    uint64_t traces = 0;
    uint64_t repeats = 0;
    {
        std::lock_guard guard(queueMutex_);
        if (droppedTraces_ == 0 && droppedRepeats_ == 0) return;
        // A report is due when forced, when the queue has fallen to half the bound or less, or
        // when the episode has lasted dropReportInterval. For example, with a 1000-byte bound, 500
        // queued bytes are enough.
        const bool over = queuedBytes_ <= options_.maxQueuedNotificationBytes / 2;
        const bool long_ = std::chrono::steady_clock::now() - dropEpisodeStart_ >= options_.dropReportInterval;
        if (!force && !over && !long_) return;
        traces = droppedTraces_;
        repeats = droppedRepeats_;
        droppedTraces_ = 0;
        droppedRepeats_ = 0;
    }
    // Counts are capped at INT_MAX before the cast, so %d never prints a wrapped negative value.
    LOG_WARN(L"Dropped %d notifications while the notification queue was full (%d bytes at most): %d system traces, "
             L"%d repeated threats",
             static_cast<int>(std::min<uint64_t>(traces + repeats, 0x7FFFFFFF)),
             static_cast<int>(std::min<size_t>(options_.maxQueuedNotificationBytes, 0x7FFFFFFF)),
             static_cast<int>(std::min<uint64_t>(traces, 0x7FFFFFFF)),
             static_cast<int>(std::min<uint64_t>(repeats, 0x7FFFFFFF)));
}

bool Communicator::popNotification(QueuedNotification& notification) {
    std::lock_guard guard(queueMutex_);
    if (notificationQueue_.empty()) return false;
    notification = std::move(notificationQueue_.front());
    notificationQueue_.pop_front();
    // The byte counters are lowered together with the removal, so they match what remains queued.
    queuedBytes_ -= notification.bytes;
    queuedBytesByKind_[static_cast<int>(notification.kind)] -= notification.bytes;
    return true;
}

void Communicator::failQueuedNotifications() {
    std::deque<QueuedNotification> left;
    {
        std::lock_guard guard(queueMutex_);
        // The swap empties the queue and resets the counters under the lock; the completions are
        // failed afterwards, outside it.
        left.swap(notificationQueue_);
        queuedBytes_ = 0;
        for (size_t& bytes : queuedBytesByKind_) bytes = 0;
    }
    for (QueuedNotification& notification : left) notification.completion.set_exception(shuttingDown());
}

void Communicator::communicationsThread(pplx::cancellation_token token) {
    LOG_INFO(L"Communications thread starting up.");
    // Index 0 is the new-notification event and index 1 the stop event. When both are set,
    // WaitForMultipleObjects reports the lower index, so the drain loop runs first and ends on the
    // cancelled token.
    const HANDLE events[2] = {newNotificationEvent_.handle(), stopEvent_.handle()};
    while (!token.is_canceled()) {
        const DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (which == WAIT_OBJECT_0) {
            // Reset before draining, so a notification enqueued during the drain sets the event
            // again and is picked up by the next wait.
            newNotificationEvent_.reset();
            QueuedNotification notification;
            while (!token.is_canceled() && popNotification(notification)) {
                dispatch(notification);
                // Frees the sent item's path and body at once, before reportDrops and the next
                // pop.
                notification = QueuedNotification{};
                reportDrops(false);
            }
            compactAfterDrain();
        } else if (which == WAIT_OBJECT_0 + 1) {
            LOG_INFO(L"Communications thread was asked to shut down, cancelling all notifications in queue...");
            // The token is already cancelled at this point, so the outer loop exits after the
            // queue has been failed.
            failQueuedNotifications();
        }
    }
    LOG_INFO(L"Communications thread is exiting.");
    std::lock_guard guard(queueMutex_);
    // With commsStarted_ still true, this makes enqueueNotificationText refuse new notifications
    // from here on.
    commsRunning_ = false;
}

void Communicator::compactAfterDrain() {
    {
        std::lock_guard guard(queueMutex_);
        // What a large queue took goes back to the system once it has drained.
        if (!notificationQueue_.empty() || peakQueuedBytes_ < kCompactAfterQueuedBytes) return;
        // The peak is reset, so the next compaction waits for another queue that reaches at least
        // 1 MiB.
        peakQueuedBytes_ = 0;
    }
    // Runs outside the lock, so enqueuers are not held up by the compaction.
    HeapCompact(GetProcessHeap(), 0);
}

void Communicator::dispatch(QueuedNotification& notification) {
    const pplx::cancellation_token comms = commsCancellation_.get_token();
    // An attempt is cancelled when either the communicator stops or the caller's own token is
    // cancelled.
    const LinkedCancellation linked{comms, notification.token};
    const pplx::cancellation_token token = linked.token();
    web::json::value reply = web::json::value::null();
    bool dropped = false;
    bool answered = false;
    try {
        RetryLoopSettings settings{token, 0, notificationMaxIntervalMs_, notificationInitialBackoffMs_, true};
        runRetryLoop(
            [&] {
                // answered records whether the last attempt got a reply or a drop, for the check
                // after the loop.
                answered = tryDispatchNotification(notification.path, notification.body, token, dropped, reply);
                return answered;
            },
            L"comms", settings);
    } catch (const pplx::task_canceled& e) {
        // Cancellation caused by stop() becomes "shutting down"; cancellation through the caller's
        // token passes on the original task_canceled.
        notification.completion.set_exception(comms.is_canceled() ? shuttingDown() : std::make_exception_ptr(e));
        return;
    } catch (...) {
        notification.completion.set_exception(std::current_exception());
        return;
    }
    // Cancelled between two attempts: the communicator is stopping.
    if (!answered && comms.is_canceled()) {
        notification.completion.set_exception(shuttingDown());
        return;
    }
    // A dropped notification completes with a null reply.
    notification.completion.set(reply);
}

bool Communicator::tryDispatchNotification(const std::wstring& path, const std::string& body,
                                           pplx::cancellation_token token, bool& dropped, web::json::value& reply) {
    try {
        reply = postJsonText(path, body, token);
    } catch (const web::http::http_exception& e) {
        // postJsonText rethrows only codes 400, 413 and 500, and each of them marks the
        // notification dropped.
        const int code = e.error_code().value();
        LOG_INFO(L"HTTP exception thrown while dispatching notification: HTTP %d", code);
        if (code == 413 || code == 400) {
            LOG_WARN(L"Notification declined, dropping it.");
            dropped = true;
        } else if (code == 500) {
            LOG_WARN(L"Server errored (HTTP 500) on our notification, dropping it.");
            dropped = true;
        }
    }
    // For example, a 503 gives a null reply and no drop, so the attempt does not count as
    // answered.
    return !reply.is_null() || dropped;
}

web::json::value Communicator::postJson(const std::wstring& path, const web::json::value& body,
                                        pplx::cancellation_token token) {
    // A null body is sent as empty text rather than as the text "null".
    return postJsonText(path, body.is_null() ? std::string() : body.serialize(), token);
}

web::json::value Communicator::postJsonText(const std::wstring& path, const std::string& bodyText,
                                            pplx::cancellation_token token) {
    try {
        web::http::http_response response = client_.requestJsonText(L"POST", path, bodyText, token);
        // get() waits for the body and parses it; a parse failure lands in the json_exception
        // handler below and gives a null reply.
        return response.extract_json().get();
    } catch (const web::http::http_exception& e) {
        const int code = e.error_code().value();
        if (code == 400 || code == 500) {
            LOG_WARN(L"Error %S:%i while dispatching notification (will be dropped): %s", e.what(), code,
                     utf8ToUtf16(bodyText));
            throw;
        }
        if (code == 413) {
            // The size is shown in MiB; for example, 3145728 bytes prints as 3.000000MB.
            LOG_WARN(L"Notification is too big: %fMB. Dropping notification. (We'll never be able to send it)",
                     static_cast<double>(bodyText.size()) / 1024 / 1024);
            throw;
        }
        LOG_WARN(L"Error %S:%i has occurred while dispatching notification", e.what(), code);
        // Any other HTTP error gives a null reply rather than an exception.
        return web::json::value::null();
    } catch (const web::json::json_exception& e) {
        LOG_ERROR(L"%s got invalid json from MGMT %S %S", L"tavrin::Communicator::tryDispatchNotification",
                  typeName(typeid(e)), e.what());
        return web::json::value::null();
    } catch (const pplx::task_canceled&) {
        LOG_TRACE(L"Got task canceled exception in Communicator::tryDispatchNotification");
        // Cancellation is rethrown so that dispatch can tell a stop from a failed attempt.
        throw;
    } catch (const std::exception& e) {
        LOG_ERROR(L"%s got exception %S %S", L"tavrin::Communicator::tryDispatchNotification", typeName(typeid(e)),
                  e.what());
        return web::json::value::null();
    }
}

} // namespace tavrin
