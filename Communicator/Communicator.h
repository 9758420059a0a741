// The agent's one link to the management server.
//
// Notifications: any thread hands a server path and a JSON body to sendNotification and gets a
// task of the server's reply. The communications thread sends them one at a time in the order
// they were handed in, retrying each with a growing wait ("notificationInitialBackoffMS" more per
// failure, up to "notificationMaxIntervalMS") until it is delivered or dropped (400, 413 and 500
// drop it: the task gets the null value). Once stop has begun, the task fails with
// std::runtime_error "shutting down", and so does every notification still queued or in flight.
// The queue keeps each body's JSON text, at most Options::maxQueuedNotificationBytes of path and
// body; beyond it the oldest system traces are dropped first, then the oldest repeated threats (the
// task gets the null value, as for a notification the server declined), and a WARN counts them once
// the episode is over. Other notifications are never dropped by the bound.
//
// Keep-alive: the keep-alive thread registers, applies the "configuration" of the registration
// reply, then sends a keep-alive every "keepAliveInterval" seconds (at least one); each reply's
// "configuration" is applied and saved, its "assets" are synchronised with the asset store, and its
// "commands" go to the bound command handler, whose results are posted to "/commands/<id>".
//
//   Communicator communicator(user.mgmtServer, user.proxy, communicatorConfig, holder, assets, uid);
//   communicator.setCommandHandlerBinding(Communicator::makeCommandHandlerBinding(&handler));
//   communicator.start();
//   communicator.sendNotification(path, body).then([](pplx::task<web::json::value> t) { ... });
//   communicator.stop();    // before the handler goes away; not from the communicator's threads
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <cpprest/json.h>
#include <pplx/pplxtasks.h>

#include "Communicator/CommandResult.h"
#include "Communicator/CommunicatorClient.h"
#include "Communicator/CommunicatorCommandHandler.h"
#include "Communicator/NotificationKind.h"
#include "config/AgentParams.h"
#include "config/Asset.h"
#include "port/sync/Win32Event.h"

namespace tavrin {

class AgentParamsHolder;
class Asset;
class AssetManager;

class Communicator {
public:
    struct Options {
        // The wait between registration attempts (and before registering again after a second
        // 401 in a row to one request).
        std::chrono::milliseconds registrationInterval{30000};
        // One second of "keepAliveInterval": keep-alives are that many of these apart, at least one.
        std::chrono::milliseconds keepAliveSecond{1000};
        // Lists the running processes for a keep-alive; empty: the computer information's listing.
        std::function<web::json::value()> listProcesses;
        // A keep-alive starts a flush of the OS-event queue once more than this has passed since the
        // last system trace was answered (or enough items wait).
        std::chrono::milliseconds systemTraceInterval{120000};
        // Called by a flush before it takes each batch (tests hold a flush there).
        std::function<void()> beforeSystemTraceBatch;
        // The OS-event queue holds at most this many bytes of item text; a graph that does not fit
        // makes room by dropping the oldest whole graphs.
        size_t maxOsEventBytes = 32u << 20;
        // System traces handed to the notification queue and not yet answered, at most: a flush
        // waits for an answer before it takes the next batch, so that while the server cannot be
        // reached the items wait in the bounded OS-event queue.
        size_t maxSystemTracesInFlight = 2;
        // Image digests remembered as reported, at most; beyond it the set starts over (an image
        // may then be reported once more).
        size_t maxReportedImages = 200000;
        // Path and body bytes of the notifications waiting to be sent, at most, before system traces
        // and repeated threats are dropped to make room.
        size_t maxQueuedNotificationBytes = 16u << 20;
        // While drops go on, their count is logged at least this often.
        std::chrono::milliseconds dropReportInterval{60000};
    };

    // Builds the client for the server URL and proxy setting (an unparsable URL throws
    // web::uri_exception) and keeps the notification timings of the section. The configuration
    // holder and the asset store are the process's; they must outlive the communicator. Starts
    // no thread.
    Communicator(const std::wstring& mgmtServer, const std::wstring& proxy,
                 const Structs::AgentParams::CommunicatorConfig& communicatorConfig, AgentParamsHolder& configuration,
                 AssetManager& assets, const std::wstring& agentUid, Options options);
    Communicator(const std::wstring& mgmtServer, const std::wstring& proxy,
                 const Structs::AgentParams::CommunicatorConfig& communicatorConfig, AgentParamsHolder& configuration,
                 AssetManager& assets, const std::wstring& agentUid);
    // Stops first when stop has not run (an exception of it is logged).
    ~Communicator();
    Communicator(const Communicator&) = delete;
    Communicator& operator=(const Communicator&) = delete;

    // Starts the communications thread (when it is not running) and the keep-alive thread.
    void start();
    // Cancels everything the communicator does, joins both threads, waits for a running flush of
    // the OS-event queue, and fails every notification still queued with "shutting down".
    void stop();

    // Queues a notification (path and body are copied). The task completes with the server's
    // reply (null when the notification was dropped) or fails with "shutting down". The kind tells
    // what goes first beyond the queue's bound.
    pplx::task<web::json::value> sendNotification(const std::wstring& path, const web::json::value& body,
                                                  NotificationKind kind = NotificationKind::Kept);
    // Notifications waiting to be sent (the one being sent is not counted), and their bytes.
    size_t queuedNotifications();
    size_t queuedNotificationBytes();
    // One POST of a JSON body, blocking until the reply has been read; the reply's JSON, or null for
    // most failures (logged). 400, 413 and 500 throw web::http::http_exception; a cancelled token
    // throws pplx::task_canceled.
    web::json::value postJson(const std::wstring& path, const web::json::value& body, pplx::cancellation_token token);

    // Posts a command's result to "/commands/<id>" (an invalid result as the failure "Unknown
    // command"); a result whose identifier is empty, "." or ".." is not posted (ERROR "Unusable
    // command identifier, no result posted; id = %s"), nor is a deferred one. What the request
    // throws passes on. For the results a handler deferred.
    void postCommandResult(const CommandResult& result, pplx::cancellation_token token);

    static std::unique_ptr<CommandHandlerBinding> makeCommandHandlerBinding(CommunicatorCommandHandler* handler);
    // Keeps the binding (a binding kept before is freed).
    void setCommandHandlerBinding(std::unique_ptr<CommandHandlerBinding> binding);

    // --- OS-event queue and system traces -------------------------------------------------------
    // Appends the items of one graph at the back of the queue in one step (under osEventLock), so
    // that no other graph's items come between them. An object whose "_type" is "graphEnd" ends a
    // graph: it shapes the batches and is never sent. The queue keeps each item's JSON text, at
    // most Options::maxOsEventBytes: the oldest graphs are dropped to make room, and the number of
    // items dropped is logged (WARN) once the queue has drained.
    void queueOsEvents(std::vector<web::json::value> items);
    // The digests whose graph was queued in this run (any thread).
    bool isImageReported(const Sha1Digest& digest) const;
    void addReportedImageHash(const Sha1Digest& digest);
    // Sends what the queue holds now as system traces of "eventsPerSystemTrace" items each (a batch
    // runs on to the end of a graph). The keep-alive runs it as a task of its own; callers other
    // than tests leave it to the keep-alive.
    void flushOsEvents();
    // Whether a keep-alive starts a flush: at least `eventsPerTrace` items queued, or more than
    // `intervalMs` since the last system trace was answered.
    static bool isOsEventFlushDue(size_t queued, uint32_t eventsPerTrace, uint64_t elapsedMs,
                                  uint64_t intervalMs = 120000);
    // The items waiting in the queue, and the bytes of their text.
    size_t queuedOsEvents() const;
    size_t queuedOsEventBytes() const;
    // When the last system trace was answered (a dropped one too), or the construction time: steady
    // clock milliseconds.
    uint64_t lastSystemTraceMs() const { return lastFlushMs_->load(); }

    // The client every request goes through (uploads and the software update use it too).
    CommunicatorClient& client() { return client_; }
    // Cancelled when the communicator stops.
    pplx::cancellation_token communicationsToken() const { return commsCancellation_.get_token(); }

private:
    struct QueuedNotification {
        std::wstring path;
        std::string body; // the JSON text
        pplx::cancellation_token token = pplx::cancellation_token::none();
        pplx::task_completion_event<web::json::value> completion;
        NotificationKind kind = NotificationKind::Kept;
        size_t bytes = 0; // what it counts against the bound
    };

    // Notification queue and communications thread.
    pplx::task<web::json::value> enqueueNotification(const std::wstring& path, const web::json::value& body,
                                                     pplx::cancellation_token token, NotificationKind kind);
    // The same with the body's JSON text (empty: a null body).
    pplx::task<web::json::value> enqueueNotificationText(const std::wstring& path, std::string body,
                                                         pplx::cancellation_token token, NotificationKind kind);
    // Under queueMutex_: drops queued notifications that yield to one of `kind` (system traces first,
    // then repeated threats, the oldest first) until `bytes` more fit; false when they do not.
    bool makeRoom(NotificationKind kind, size_t bytes, std::vector<QueuedNotification>& dropped);
    // Under queueMutex_: counts a dropped notification.
    void countDropped(const QueuedNotification& notification);
    // Logs the drops counted so far (WARN) when `force`, when the queue is back under half its bound,
    // or when the episode has lasted the report interval; takes queueMutex_.
    void reportDrops(bool force);
    void communicationsThread(pplx::cancellation_token token);
    void dispatch(QueuedNotification& notification);
    bool tryDispatchNotification(const std::wstring& path, const std::string& body, pplx::cancellation_token token,
                                 bool& dropped, web::json::value& reply);
    // postJson with the body as its JSON text (none when empty).
    web::json::value postJsonText(const std::wstring& path, const std::string& bodyText, pplx::cancellation_token token);
    // Compacts the heap once the queue has drained after holding a lot.
    void compactAfterDrain();
    bool popNotification(QueuedNotification& notification);
    void failQueuedNotifications();

    // Keep-alive.
    void startKeepAliveThread();
    void keepAliveThread();
    void keepAlivePass();
    web::json::value ensureRegistered();
    void keepAlive(pplx::cancellation_token token);
    void postCommandResults(const web::json::value& commands, pplx::cancellation_token token);
    static void onKeepAliveIntervalChanged(void* context, void* argument);
    void invokeGuarded(const std::function<void()>& step);
    void applyConfiguration(const web::json::value& reply);
    void syncAssets(const web::json::value& reply, pplx::cancellation_token token);
    void downloadAsset(const std::wstring& assetPath, const std::wstring& id, const std::wstring& name,
                       const std::wstring& sig, pplx::cancellation_token token,
                       std::vector<std::shared_ptr<Asset>>& loaded);
    bool hasNetworkChanged();
    CommandResult handleCommand(const web::json::value& command);
    // Starts a flush of the OS-event queue as a task when one is due and none is running.
    void checkOsEventFlush();
    // Takes one batch from the queue and hands it to the notification queue; the number of items
    // taken (end markers included).
    size_t sendSystemTrace();
    uint32_t eventsPerSystemTrace();
    // The configured keep-alive interval in ms (at least one second).
    uint64_t keepAliveIntervalMs();
    // Waits on the keep-alive stop event; true when it was set.
    bool waitForKeepAliveStop(uint64_t milliseconds);

    std::mutex bindingMutex_;
    std::unique_ptr<CommandHandlerBinding> commandHandlerBinding_;
    // From the CommunicatorConfig section at construction.
    uint32_t notificationMaxIntervalMs_;
    uint32_t notificationInitialBackoffMs_;
    Options options_;
    AgentParamsHolder& configuration_;
    AssetManager& assets_;
    CommunicatorClient client_;
    win32::Win32Event newNotificationEvent_{true};
    win32::Win32Event stopEvent_{true};
    // Guards the queue and the flags below; taken only to push, pop or drain.
    std::mutex queueMutex_;
    std::deque<QueuedNotification> notificationQueue_;
    size_t queuedBytes_ = 0;
    size_t queuedBytesByKind_[3] = {0, 0, 0};
    // The most bytes queued since the heap was last compacted.
    size_t peakQueuedBytes_ = 0;
    // Dropped by the bound since the last report, and when the first of them was dropped.
    uint64_t droppedTraces_ = 0;
    uint64_t droppedRepeats_ = 0;
    std::chrono::steady_clock::time_point dropEpisodeStart_{};
    bool commsStarted_ = false;
    bool commsRunning_ = false;
    bool closing_ = false;
    pplx::cancellation_token_source commsCancellation_;
    pplx::cancellation_token_source keepAliveCancellation_;
    pplx::cancellation_token_registration commsStopRegistration_;
    bool commsStopRegistered_ = false;
    std::thread keepAliveThreadHandle_;
    win32::Win32Event keepAliveStopEvent_{true};
    std::thread commsThreadHandle_;
    uint32_t keepAliveCount_ = 0; // keep-alive thread only
    // The running or last flush of the OS-event queue (keep-alive thread; stop after joining it).
    pplx::task<void> flushTask_;
    // Guards osEvents_ and its counts only; held to append one graph or take one batch, never while
    // sending or logging, and no other lock is taken under it.
    mutable std::mutex osEventLock;
    std::deque<std::string> osEvents_; // each item's JSON text
    size_t osEventBytes_ = 0;
    uint64_t osEventsDropped_ = 0;
    // System traces not yet answered; shared with their continuations.
    struct SystemTraceFlow {
        std::mutex mutex;
        std::condition_variable answered;
        size_t inFlight = 0;
        bool closing = false;
    };
    std::shared_ptr<SystemTraceFlow> traceFlow_ = std::make_shared<SystemTraceFlow>();
    struct DigestHash {
        size_t operator()(const Sha1Digest& digest) const noexcept;
    };
    mutable std::mutex reportedLock_;
    std::unordered_set<Sha1Digest, DigestHash> reportedImageHashes_;
    // Shared with the continuations of system traces, which may run after the communicator is gone.
    std::shared_ptr<std::atomic<uint64_t>> lastFlushMs_;
    // The last-write time of the configuration file right after applyConfiguration saved it (zero
    // before the first save); keep-alive thread only, under the configuration's exclusive access.
    PersistentJson::FileStamp savedConfiguration_; // the configuration file as this process last saved it
    bool stopped_ = false;
};

} // namespace tavrin
