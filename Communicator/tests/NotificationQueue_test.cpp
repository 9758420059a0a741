// The notification queue and the communications thread against the stand-in server.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "Communicator/testsupport/CommunicatorFixture.h"
#include "platform/testsupport/Eventually.h"

using testsupport::finished;
using testsupport::numbered;
using mgmtserver::Reply;
using tavrin::LogLevel;
using web::json::value;

namespace {

const std::string kThreat = "/notification/threat";
const std::wstring kThreatPath = L"/notification/threat";

// Notification retries 20 ms apart, growing by 20 ms up to 100 ms; keep-alives far apart.
void quietTimings(tavrin::Structs::AgentParams& params) {
    params.communicatorConfig.notificationInitialBackoffMS = 20;
    params.communicatorConfig.notificationMaxIntervalMS = 100;
    params.keepAliveInterval = 100000;
}

class NotificationQueue : public testsupport::CommunicatorTest {
protected:
    void SetUp() override {
        testsupport::CommunicatorTest::SetUp();
        if (IsSkipped()) return;
        make(testsupport::quickOptions(), quietTimings);
    }

    std::string failureText(pplx::task<value>& task) {
        try {
            task.get();
            return "no failure";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
};

} // namespace

TEST_F(NotificationQueue, OutcomesByTheServersAnswer) {
    startAndSettle();
    struct Case {
        const char* name;
        std::vector<Reply> replies; // scripted for the first attempts; later ones get {}
        size_t requests;            // requests of this notification that reached the server
        bool delivered;             // the task's value is {} (else null)
        std::wstring warning;       // a WARN record the outcome leaves
    } cases[] = {
        {"200 {}", {}, 1, true, L""},
        {"empty body", {Reply::emptyBody(), Reply::emptyBody(), Reply::emptyBody()}, 4, true, L""},
        {"null body", {Reply::json(value::null())}, 2, true, L""},
        {"400", {Reply::withStatus(400)}, 1, false, L"Notification declined, dropping it."},
        {"413", {Reply::withStatus(413)}, 1, false, L"Notification is too big: "},
        {"500", {Reply::withStatus(500)}, 1, false, L"Server errored (HTTP 500) on our notification, dropping it."},
        {"404", {Reply::withStatus(404)}, 2, true, L"Error Not Found:404 has occurred while dispatching notification"},
        {"503", {Reply::withStatus(503), Reply::withStatus(503)}, 3, true, L"Error Service Unavailable:503 has occurred"},
        {"not JSON", {Reply::text("<html/>")}, 2, true, L""},
        {"closed", {Reply::closeConnection()}, 2, true, L""},
        {"401", {Reply::withStatus(401)}, 2, true, L""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        server->clearRecords();
        for (const Reply& reply : c.replies) server->script(kThreat, reply);
        testsupport::LogCapture log;
        pplx::task<value> task = communicator->sendNotification(kThreatPath, numbered(n));
        ASSERT_TRUE(finished(task));
        const value result = task.get();
        EXPECT_EQ(result, c.delivered ? value::object() : value::null()) << result.serialize();
        const auto requests = server->requests(kThreat);
        EXPECT_EQ(requests.size(), c.requests);
        for (const auto& request : requests) EXPECT_EQ(request.json(), numbered(n));
        if (!c.warning.empty()) {
            EXPECT_GE(log.count(LogLevel::Warn, c.warning), 1u) << log.dump();
        }
        if (!c.delivered) {
            EXPECT_EQ(log.count(LogLevel::Info, L"HTTP exception thrown while dispatching notification: HTTP "), 1u);
        }
        if (std::string(c.name) == "401") {
            // Registered again inside the one attempt, and sent again with the new token.
            EXPECT_EQ(requests[0].header("AuthenticationToken"), "tok-1");
            EXPECT_EQ(requests[1].header("AuthenticationToken"), "tok-2");
            EXPECT_EQ(server->requests(mgmtserver::kRegisterRoute).size(), 1u);
        }
        if (std::string(c.name) == "empty body") {
            // Waits of 20, 40 and 60 ms between the attempts.
            for (int wait : {20, 40, 60})
                EXPECT_EQ(log.count(LogLevel::Trace, L"Updated the dynamic interval to " + std::to_wstring(wait) +
                                                         L" for comms"),
                          1u)
                    << log.dump();
            for (size_t i = 1; i < requests.size(); ++i)
                EXPECT_GE(requests[i].time - requests[i - 1].time, std::chrono::milliseconds(20 * i));
        }
    }
}

TEST_F(NotificationQueue, ATooBigNotificationIsLoggedWithItsSizeInMegabytes) {
    startAndSettle();
    server->script(kThreat, Reply::withStatus(413));
    value body = value::object();
    body["blob"] = value::string(std::string(3 * 1024 * 1024 / 2, 'x')); // 1.5 MiB and 10 bytes of JSON
    testsupport::LogCapture log;
    auto task = communicator->sendNotification(kThreatPath, body);
    ASSERT_TRUE(finished(task));
    EXPECT_TRUE(task.get().is_null());
    EXPECT_EQ(log.count(LogLevel::Warn, L"Notification is too big: 1.500010MB. Dropping notification."), 1u)
        << log.dump();
}

TEST_F(NotificationQueue, NotificationsGoStrictlyInOrder) {
    startAndSettle();
    server->script("/notification/a", Reply::withStatus(503), 2);
    auto a = communicator->sendNotification(L"/notification/a", numbered(1));
    auto b = communicator->sendNotification(L"/notification/b", numbered(2));
    ASSERT_TRUE(finished(a));
    ASSERT_TRUE(finished(b));
    const auto as = server->requests("/notification/a");
    const auto bs = server->requests("/notification/b");
    ASSERT_EQ(as.size(), 3u);
    ASSERT_EQ(bs.size(), 1u);
    EXPECT_GT(bs[0].seq, as.back().seq);
    EXPECT_EQ(as.back().status, 200);
}

TEST_F(NotificationQueue, ANotificationQueuedBeforeTheStartIsSentAfterIt) {
    auto task = communicator->sendNotification(kThreatPath, numbered(7));
    EXPECT_FALSE(task.is_done());
    EXPECT_TRUE(server->requests().empty());
    communicator->start();
    ASSERT_TRUE(finished(task));
    EXPECT_EQ(task.get(), value::object());
    // Delivered once. (The keep-alive thread registers anew when it starts, so the first token the
    // notification carried may have been refused once: that attempt is sent again.)
    const auto threats = server->requests(kThreat);
    ASSERT_FALSE(threats.empty());
    EXPECT_EQ(threats.back().status, 200);
    EXPECT_EQ(threats.back().json(), numbered(7));
    for (size_t i = 0; i + 1 < threats.size(); ++i) EXPECT_EQ(threats[i].answeredBy, "auth");
}

TEST_F(NotificationQueue, AfterStopANotificationFailsAtOnceAndIsNeverSent) {
    startAndSettle();
    testsupport::LogCapture log;
    communicator->stop();
    EXPECT_EQ(log.count(LogLevel::Info,
                        L"Communications thread was asked to shut down, cancelling all notifications in queue..."),
              1u)
        << log.dump();
    EXPECT_EQ(log.count(LogLevel::Info, L"Communications thread is exiting."), 1u);
    EXPECT_EQ(log.count(LogLevel::Info, L"Keep-alive thread exiting"), 1u);
    EXPECT_EQ(log.count(LogLevel::Error), 0u) << log.dump();
    auto task = communicator->sendNotification(kThreatPath, numbered(1));
    ASSERT_TRUE(task.is_done());
    EXPECT_EQ(failureText(task), "shutting down");
    EXPECT_TRUE(server->requests(kThreat).empty());
    // Stopping again changes nothing.
    communicator->stop();
    EXPECT_EQ(log.count(LogLevel::Error), 0u) << log.dump();
}

TEST_F(NotificationQueue, StopDuringADelayedReplyReturnsAndFailsEveryPendingNotification) {
    startAndSettle();
    server->script(kThreat, Reply::json(value::object()).after(std::chrono::minutes(10)));
    auto inFlight = communicator->sendNotification(kThreatPath, numbered(1));
    ASSERT_FALSE(server->waitFor(kThreat, 1).empty());
    auto queued1 = communicator->sendNotification(kThreatPath, numbered(2));
    auto queued2 = communicator->sendNotification(kThreatPath, numbered(3));
    auto stopping = std::async(std::launch::async, [&] { communicator->stop(); });
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    for (auto* task : {&inFlight, &queued1, &queued2}) {
        ASSERT_TRUE(task->is_done());
        EXPECT_EQ(failureText(*task), "shutting down");
    }
    EXPECT_EQ(server->requests(kThreat).size(), 1u);
}

TEST_F(NotificationQueue, StopWhileWaitingToRetryFailsTheNotification) {
    // An hour between attempts: stop comes during the wait.
    communicator.reset();
    make(testsupport::quickOptions(), [](tavrin::Structs::AgentParams& params) {
        quietTimings(params);
        params.communicatorConfig.notificationInitialBackoffMS = 3600000;
        params.communicatorConfig.notificationMaxIntervalMS = 3600000;
    });
    startAndSettle();
    server->script(kThreat, Reply::withStatus(503));
    testsupport::LogCapture log;
    auto task = communicator->sendNotification(kThreatPath, numbered(1));
    ASSERT_TRUE(testsupport::eventually(
        [&] { return log.count(LogLevel::Trace, L"Updated the dynamic interval to 3600000 for comms") == 1; }));
    communicator->stop();
    ASSERT_TRUE(task.is_done());
    EXPECT_EQ(failureText(task), "shutting down");
    EXPECT_EQ(log.count(LogLevel::Info, L"comms loop was canceled"), 1u) << log.dump();
}

TEST_F(NotificationQueue, ConcurrentProducersAreAllDelivered) {
    startAndSettle();
    constexpr int kThreads = 4, kEach = 10;
    std::vector<std::future<std::vector<pplx::task<value>>>> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.push_back(std::async(std::launch::async, [&, t] {
            std::vector<pplx::task<value>> tasks;
            for (int i = 0; i < kEach; ++i) tasks.push_back(communicator->sendNotification(kThreatPath, numbered(t * 100 + i)));
            return tasks;
        }));
    std::set<int> seen;
    for (auto& producer : producers)
        for (auto& task : producer.get()) {
            ASSERT_TRUE(finished(task));
            EXPECT_EQ(task.get(), value::object());
        }
    // Each producer's notifications arrive in the order it handed them in.
    std::map<int, int> lastOfProducer;
    for (const auto& request : server->requests(kThreat)) {
        const int n = request.json().at("n").as_integer();
        EXPECT_TRUE(seen.insert(n).second) << "sent twice: " << n;
        auto [it, fresh] = lastOfProducer.try_emplace(n / 100, n);
        if (!fresh) {
            EXPECT_GT(n, it->second);
        }
        it->second = n;
    }
    EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
}

TEST_F(NotificationQueue, WithoutABackOffAFailedAttemptStillWaitsASecond) {
    communicator.reset();
    make(testsupport::quickOptions(), [](tavrin::Structs::AgentParams& params) {
        quietTimings(params);
        params.communicatorConfig.notificationInitialBackoffMS = 0;
        params.communicatorConfig.notificationMaxIntervalMS = 0;
    });
    startAndSettle();
    server->script(kThreat, Reply::withStatus(503));
    testsupport::LogCapture log;
    auto task = communicator->sendNotification(kThreatPath, numbered(1));
    ASSERT_TRUE(finished(task));
    EXPECT_EQ(task.get(), value::object());
    const auto threats = server->requests(kThreat);
    ASSERT_EQ(threats.size(), 2u);
    EXPECT_GE(threats[1].time - threats[0].time, std::chrono::milliseconds(1000));
    EXPECT_EQ(log.count(LogLevel::Trace, L"Updated the dynamic interval to 0 for comms"), 1u) << log.dump();
}

// The queue holds at most its bound in bytes. Beyond it, room is made by dropping the oldest system
// traces first, then the oldest repeated threats; a system trace never pushes out a threat, and
// nothing pushes out the other notifications (a first threat), which go beyond the bound instead.
// A dropped notification ends as one the server declined (null); one WARN counts the episode.
TEST_F(NotificationQueue, BeyondItsBoundTheOldestSystemTracesGoFirstThenRepeatedThreats) {
    using Kind = tavrin::NotificationKind;
    constexpr size_t kBody = 10000;
    communicator.reset();
    auto options = testsupport::quickOptions();
    options.maxQueuedNotificationBytes = 4 * kBody + kBody / 2; // four notifications
    make(options, quietTimings);
    struct Sent {
        std::string name;
        pplx::task<value> task;
    };
    std::vector<Sent> sent;
    auto send = [&](const std::string& name, Kind kind) {
        value body = value::object();
        body["name"] = value::string(name);
        body["pad"] = value::string(std::string(kBody - 30, 'x'));
        const std::wstring path = kind == Kind::SystemTrace ? L"/notification/system-trace" : kThreatPath;
        sent.push_back({name, communicator->sendNotification(path, body, kind)});
    };
    // Queued before the start: nothing leaves the queue meanwhile.
    testsupport::LogCapture log;
    const struct {
        const char* name;
        Kind kind;
    } steps[] = {
        {"K1", Kind::Kept}, {"S1", Kind::SystemTrace}, {"R1", Kind::RepeatedThreat}, {"S2", Kind::SystemTrace},
        {"R2", Kind::RepeatedThreat}, // full: S1 goes
        {"K2", Kind::Kept},           // S2 goes
        {"S3", Kind::SystemTrace},    // no trace left to go and a threat never yields to it: S3 goes
        {"K3", Kind::Kept},           // R1 goes
        {"K4", Kind::Kept},           // R2 goes
        {"K5", Kind::Kept},           // nothing may go: beyond the bound
        {"R3", Kind::RepeatedThreat}, // only first threats wait, which never yield: R3 goes
    };
    for (const auto& step : steps) send(step.name, step.kind);
    const std::set<std::string> dropped = {"S1", "S2", "S3", "R1", "R2", "R3"};
    for (Sent& s : sent) {
        if (dropped.count(s.name)) {
            ASSERT_TRUE(s.task.is_done()) << s.name;
            EXPECT_TRUE(s.task.get().is_null()) << s.name;
        } else {
            EXPECT_FALSE(s.task.is_done()) << s.name;
        }
    }
    EXPECT_EQ(communicator->queuedNotifications(), 5u);
    EXPECT_GT(communicator->queuedNotificationBytes(), options.maxQueuedNotificationBytes);
    EXPECT_EQ(log.count(LogLevel::Warn, L"Dropped "), 0u) << log.dump(); // the episode is not over

    startAndSettle();
    for (Sent& s : sent) {
        if (dropped.count(s.name)) continue;
        ASSERT_TRUE(finished(s.task)) << s.name;
        EXPECT_EQ(s.task.get(), value::object()) << s.name;
    }
    // The keep-alive thread registers anew when it starts, so the first attempt may carry a token the
    // server refuses: that attempt is sent again and is not an arrival.
    std::vector<std::string> arrived;
    for (const auto& request : server->requests(kThreat))
        if (request.answeredBy != "auth") arrived.push_back(request.json().at("name").as_string());
    EXPECT_EQ(arrived, (std::vector<std::string>{"K1", "K2", "K3", "K4", "K5"}));
    EXPECT_TRUE(server->requests("/notification/system-trace").empty());
    EXPECT_EQ(log.count(LogLevel::Warn,
                        L"Dropped 6 notifications while the notification queue was full (45000 bytes at most): 3 system "
                        L"traces, 3 repeated threats"),
              1u)
        << log.dump();
    EXPECT_EQ(log.count(LogLevel::Warn, L"Dropped "), 1u) << log.dump();
}

// Producers of every kind at once, beyond the bound, while the communications thread sends: every
// first threat arrives, every notification ends (delivered, or dropped with the null value), only
// system traces and repeated threats are dropped, and the WARNs count exactly what was dropped.
TEST_F(NotificationQueue, ConcurrentProducersBeyondTheBoundLoseOnlyWhatMayGo) {
    using Kind = tavrin::NotificationKind;
    communicator.reset();
    auto options = testsupport::quickOptions();
    options.maxQueuedNotificationBytes = 8 * 2000;
    make(options, quietTimings);
    startAndSettle();
    // The first one is answered late: meanwhile the producers fill the queue.
    server->script(kThreat, Reply::json(value::object()).after(std::chrono::milliseconds(300)));
    testsupport::LogCapture log;
    constexpr int kThreads = 4, kEach = 60;
    const Kind kinds[] = {Kind::Kept, Kind::SystemTrace, Kind::RepeatedThreat};
    std::vector<std::future<std::vector<std::pair<Kind, pplx::task<value>>>>> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.push_back(std::async(std::launch::async, [&, t] {
            std::vector<std::pair<Kind, pplx::task<value>>> tasks;
            for (int i = 0; i < kEach; ++i) {
                const Kind kind = kinds[(t + i) % 3];
                value body = numbered(t * 1000 + i);
                body["pad"] = value::string(std::string(1800, 'p'));
                tasks.emplace_back(kind, communicator->sendNotification(kThreatPath, body, kind));
            }
            return tasks;
        }));
    size_t dropped = 0, keptDelivered = 0, kept = 0;
    for (auto& producer : producers)
        for (auto& [kind, task] : producer.get()) {
            ASSERT_TRUE(finished(task));
            const value reply = task.get();
            if (kind == Kind::Kept) {
                ++kept;
                keptDelivered += reply == value::object();
            } else if (reply.is_null()) {
                ++dropped;
            }
        }
    EXPECT_EQ(keptDelivered, kept);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(server->requests(kThreat).size(), size_t(kThreads * kEach) - dropped);
    communicator->stop(); // reports what the last episode dropped
    size_t counted = 0;
    for (const auto& line : log.find(LogLevel::Warn, L"Dropped "))
        counted += std::wcstoul(line.text.c_str() + std::wcslen(L"Dropped "), nullptr, 10);
    EXPECT_EQ(counted, dropped) << log.dump();
}
