// The OS-event queue: batching into system traces, when a flush starts, and its life next to the
// communicator's threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "Communicator/testsupport/CommunicatorFixture.h"
#include "platform/testsupport/Eventually.h"

using testsupport::eventually;
using mgmtserver::RecordedRequest;
using mgmtserver::Reply;
using tavrin::Communicator;
using tavrin::LogLevel;
using web::json::value;

namespace {

using Params = tavrin::Structs::AgentParams;
const char* const kTraceRoute = "/notification/system-trace";

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// A gate a flush waits at before each batch, until the test opens it (for good).
class Gate {
public:
    ~Gate() { open(); }
    void wait() {
        std::unique_lock lock(mutex_);
        ++arrivals_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int arrivals_ = 0;
};

class SystemTraces : public testsupport::CommunicatorTest {
protected:
    // A communicator sending system traces of `perTrace` items; keep-alives every `interval`
    // configured seconds (20 ms each), and a flush due after `traceInterval` without one.
    Communicator& build(uint32_t perTrace, uint32_t interval = 1,
                        std::chrono::milliseconds traceInterval = std::chrono::milliseconds(0),
                        std::function<void()> beforeBatch = {}) {
        auto options = testsupport::quickOptions();
        options.systemTraceInterval = traceInterval;
        options.beforeSystemTraceBatch = std::move(beforeBatch);
        return make(options, [=](Params& params) {
            params.keepAliveInterval = interval;
            tavrin::Structs::atomicStore(params.communicatorConfig.eventsPerSystemTrace, perTrace);
        });
    }

    // Queues a layout of items ('E', numbered from `first`) and end markers ('M'), one graph (up to
    // and including its marker) per call; returns the number of items.
    int queue(const std::string& layout, int first = 0) {
        std::vector<value> graph;
        int next = first;
        for (char c : layout) {
            if (c == 'E') {
                value item = value::object();
                item["seq"] = value::number(next++);
                item["_type"] = value::string("process");
                graph.push_back(item);
            } else {
                value marker = value::object();
                marker["_type"] = value::string("graphEnd");
                graph.push_back(marker);
                communicator->queueOsEvents(std::move(graph));
                graph.clear();
            }
        }
        if (!graph.empty()) communicator->queueOsEvents(std::move(graph));
        return next - first;
    }

    // The "seq" numbers of each system trace that arrived (waiting for `count` of them).
    std::vector<std::vector<int>> traces(size_t count) {
        std::vector<std::vector<int>> out;
        for (const RecordedRequest& request : server->waitFor(kTraceRoute, count)) {
            std::vector<int> seqs;
            const value body = request.json();
            EXPECT_TRUE(body.has_field("timestamp"));
            for (const value& event : body.at("data").at("events").as_array()) {
                EXPECT_NE(event.at("_type").as_string(), "graphEnd");
                seqs.push_back(event.at("seq").as_integer());
            }
            out.push_back(seqs);
        }
        return out;
    }
};

std::vector<int> sizes(const std::vector<std::vector<int>>& traces) {
    std::vector<int> out;
    for (const auto& trace : traces) out.push_back(static_cast<int>(trace.size()));
    return out;
}

} // namespace

TEST(OsEventFlush, IsDueForEnoughItemsOrMoreThanTwoMinutes) {
    struct Row {
        size_t queued;
        uint32_t perTrace;
        uint64_t elapsedMs;
        bool due;
    };
    const Row rows[] = {
        {99, 100, 30000, false},  {100, 100, 0, true},       {101, 100, 0, true},
        {99, 100, 120000, false}, {99, 100, 120001, true},   {0, 100, 120000, false},
        {0, 100, 119999, false},  {0, 100, 120001, true},    {0, 0, 0, true},
        {5, 0xFFFFFFFFu, 0, false}, {size_t{1} << 33, 0xFFFFFFFFu, 0, true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Communicator::isOsEventFlushDue(row.queued, row.perTrace, row.elapsedMs), row.due)
            << row.queued << " items, " << row.perTrace << " per trace, " << row.elapsedMs << " ms";
}

TEST_F(SystemTraces, BatchesEndAfterTheirCountAtAGraphEndAndMarkersAreNeverSent) {
    struct Row {
        std::string layout;
        uint32_t perTrace;
        std::vector<int> sizes;
    };
    const Row rows[] = {
        {repeat("EEEEEM", 41) + "EEEE", 100, {100, 100, 9}},
        {repeat("E", 100) + "M", 100, {100}},
        {"MMM", 100, {0}},
        {repeat("EEEEEM", 3), 0, {5, 5, 5}},
        {"EEEEEMEEEEEM", 3, {5, 5}},
        {"EEMEEEEEM", 4, {4, 3}},
        {"EEEEE", 2, {5}},
        {"EEEEEM", 1u << 30, {5}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.layout + " with " + std::to_string(row.perTrace) + " per trace");
        server->clearRecords();
        build(row.perTrace);
        // Everything is queued before the first keep-alive starts the one flush that sends it all.
        const int items = queue(row.layout);
        communicator->start();
        const auto arrived = traces(row.sizes.size());
        EXPECT_EQ(sizes(arrived), row.sizes);
        std::vector<int> all;
        for (const auto& trace : arrived) all.insert(all.end(), trace.begin(), trace.end());
        std::vector<int> expected(items);
        for (int i = 0; i < items; ++i) expected[i] = i;
        EXPECT_EQ(all, expected);
        EXPECT_EQ(communicator->queuedOsEvents(), 0u);
        communicator.reset();
    }
}

TEST_F(SystemTraces, AFlushWaitsForEnoughItemsOrTheIntervalSinceTheLastAnsweredTrace) {
    // Long keep-alive interval: only the first keep-alive checks, and it finds 99 items of 100.
    build(100, 3600, std::chrono::milliseconds(3600000));
    queue(repeat("E", 99));
    startAndSettle();
    EXPECT_TRUE(server->requests(kTraceRoute).empty());
    EXPECT_EQ(communicator->queuedOsEvents(), 99u);
    communicator.reset();

    // The same with keep-alives every 20 ms and a trace due 50 ms after the last one was answered.
    server->clearRecords();
    build(100, 1, std::chrono::milliseconds(50));
    queue(repeat("E", 99));
    communicator->start();
    EXPECT_EQ(sizes(traces(1)), std::vector<int>{99});
}

TEST_F(SystemTraces, NoSecondFlushStartsWhileOneRuns) {
    Gate gate;
    build(1, 1, std::chrono::milliseconds(0), [&] { gate.wait(); });
    queue("EEM");
    communicator->start();
    ASSERT_TRUE(eventually([&] { return gate.arrivals() == 1; }));
    // Further keep-alives come and go while the flush waits at the gate.
    const size_t seen = server->requests(mgmtserver::kKeepAliveRoute).size();
    ASSERT_GE(server->waitFor(mgmtserver::kKeepAliveRoute, seen + 3).size(), seen + 3);
    EXPECT_EQ(gate.arrivals(), 1);
    gate.open();
    EXPECT_EQ(sizes(traces(1)), std::vector<int>{2});
    communicator.reset(); // before the gate goes
}

TEST_F(SystemTraces, ADroppedTraceMovesTheFlushTimeAndShuttingDownDoesNot) {
    server->script(kTraceRoute, Reply::withStatus(400));
    build(100, 1, std::chrono::milliseconds(0));
    queue("EEM");
    const uint64_t built = communicator->lastSystemTraceMs();
    // The clock moves on before anything is sent, so an answer shows as a later time.
    const auto later = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() > later; }));
    communicator->start();
    ASSERT_EQ(server->waitFor(kTraceRoute, 1).size(), 1u);
    EXPECT_TRUE(eventually([&] { return communicator->lastSystemTraceMs() > built; }));
    communicator.reset();

    // Not started: the trace waits in the notification queue until stop fails it.
    testsupport::LogCapture log;
    build(100);
    queue("EEM");
    const uint64_t before = communicator->lastSystemTraceMs();
    communicator->flushOsEvents();
    communicator->stop();
    ASSERT_TRUE(eventually([&] {
        return log.count(LogLevel::Error, L"Exception thrown while dispatching system trace: shutting down",
                         "Communicator") == 1;
    })) << log.dump();
    EXPECT_EQ(communicator->lastSystemTraceMs(), before);
}

TEST_F(SystemTraces, DestroyingTheCommunicatorWithAFlushPendingIsClean) {
    testsupport::LogCapture log;
    // A trace still waiting for delivery: its continuation runs after the communicator is gone.
    build(100);
    queue("EEEM");
    communicator->flushOsEvents();
    communicator.reset();
    EXPECT_TRUE(eventually([&] {
        return log.count(LogLevel::Error, L"Exception thrown while dispatching system trace: shutting down") == 1;
    })) << log.dump();

    // A flush held inside its task while the communicator is destroyed on another thread.
    Gate gate;
    build(1, 1, std::chrono::milliseconds(0), [&] { gate.wait(); });
    queue("EEM");
    communicator->start();
    ASSERT_TRUE(eventually([&] { return gate.arrivals() == 1; }));
    std::thread destroyer([&] { communicator.reset(); });
    ASSERT_TRUE(eventually([&] { return log.count(LogLevel::Info, L"Communicator() is being stopped") >= 2; }));
    gate.open();
    destroyer.join();
    EXPECT_FALSE(communicator);
}

TEST_F(SystemTraces, ConcurrentProducerEveryItemIsSentOnceInOrder) {
    build(100, 1, std::chrono::milliseconds(10));
    startAndSettle();
    constexpr int kGraphs = 2000;
    std::thread producer([&] {
        for (int g = 0; g < kGraphs; ++g) queue("EEEEEM", g * 5);
    });
    producer.join();
    std::vector<int> all;
    ASSERT_TRUE(server->waitUntil(
        [&](const std::vector<RecordedRequest>& requests) {
            size_t events = 0;
            for (const RecordedRequest& r : requests)
                if (r.route == kTraceRoute) events += r.json().at("data").at("events").size();
            return events >= kGraphs * 5;
        },
        std::chrono::seconds(120)));
    for (const auto& trace : traces(1)) all.insert(all.end(), trace.begin(), trace.end());
    ASSERT_EQ(all.size(), size_t{kGraphs * 5});
    for (int i = 0; i < kGraphs * 5; ++i) ASSERT_EQ(all[i], i);
}

TEST_F(SystemTraces, WhileTracesGoUnansweredItemsWaitInTheBoundedQueueAndTheOldestGraphsGo) {
    testsupport::LogCapture log;
    server->script(kTraceRoute, Reply::withStatus(503), 1000000); // retried, never answered
    auto options = testsupport::quickOptions();
    options.systemTraceInterval = std::chrono::milliseconds(0);
    options.maxSystemTracesInFlight = 2;
    // A graph of one item: {"seq":<digit>,"_type":"process"} and the end marker, 27 + 20 bytes.
    options.maxOsEventBytes = 3 * 47;
    make(options, [](Params& params) {
        params.keepAliveInterval = 1;
        params.communicatorConfig.notificationInitialBackoffMS = 20;
        params.communicatorConfig.notificationMaxIntervalMS = 100;
        tavrin::Structs::atomicStore(params.communicatorConfig.eventsPerSystemTrace, 1u);
    });
    communicator->start();
    queue("EMEM");
    // Two traces wait for an answer (the first is tried again and again, the second waits behind
    // it); the next graphs stay in the queue, whose oldest give way.
    ASSERT_TRUE(eventually([&] { return communicator->queuedOsEvents() == 0 && server->requests(kTraceRoute).size() >= 2; }));
    queue("EMEMEMEMEMEMEMEM", 2);
    EXPECT_EQ(communicator->queuedOsEvents(), 6u);
    EXPECT_EQ(communicator->queuedOsEventBytes(), 3u * 47);
    std::set<int> sent;
    for (const RecordedRequest& r : server->requests(kTraceRoute))
        sent.insert(r.json().at("data").at("events").at(0).at("seq").as_integer());
    EXPECT_EQ(sent, (std::set<int>{0}));
    EXPECT_EQ(log.count(LogLevel::Warn, L"Dropped"), 0u);

    server->clearScripts();
    std::set<int> delivered;
    ASSERT_TRUE(eventually([&] {
        delivered.clear();
        for (const RecordedRequest& r : server->requests(kTraceRoute))
            if (r.status == 200) delivered.insert(r.json().at("data").at("events").at(0).at("seq").as_integer());
        return delivered.size() == 5;
    })) << delivered.size() << "\n" << log.dump();
    EXPECT_EQ(delivered, (std::set<int>{0, 1, 7, 8, 9}));
    EXPECT_TRUE(eventually([&] {
        return log.count(LogLevel::Warn, L"Dropped 5 OS events while the queue was full (141 bytes at most)",
                         "Communicator") == 1;
    })) << log.dump();
}

TEST_F(SystemTraces, ReportedImagesAreRememberedOnceUpToTheirBound) {
    auto options = testsupport::quickOptions();
    options.maxReportedImages = 2;
    make(options);
    tavrin::Sha1Digest a{}, b{}, c{};
    b[19] = 1;
    c[19] = 2;
    EXPECT_FALSE(communicator->isImageReported(a));
    communicator->addReportedImageHash(a);
    communicator->addReportedImageHash(a);
    communicator->addReportedImageHash(b);
    EXPECT_TRUE(communicator->isImageReported(a));
    EXPECT_TRUE(communicator->isImageReported(b));
    EXPECT_FALSE(communicator->isImageReported(c));
    // Full: the set starts over.
    communicator->addReportedImageHash(c);
    EXPECT_TRUE(communicator->isImageReported(c));
    EXPECT_FALSE(communicator->isImageReported(a));
}
