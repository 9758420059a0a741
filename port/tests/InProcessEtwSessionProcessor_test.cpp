/*
 * Tests InProcessEtwSessionProcessor, which receives events from a Log through an
 * InProcessEtwProvider and passes each subscribed delivery to the callback given at construction.
 * The callback runs on the logging thread, so each test reads its results right after the log
 * call. The tests check the EVENT_RECORD header that gets filled in, and that enableProvider calls
 * decide how many deliveries one log call makes. They also check that stop ends delivery but waits
 * for a callback already running, and that a delivery started from inside the callback is dropped.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "port/logging/InProcessEtwProvider.h"
#include "port/logging/InProcessEtwSessionProcessor.h"
#include "port/documents/FormatConstants.h"
#include "port/logging/Log.h"
#include "port/testsupport/LogpipeRecords.h"

namespace {

using tavrin::LogLevel;

// Collects deliveries under a mutex, because callbacks can arrive from several threads at once. It
// copies each header and its user-data bytes so they can be checked after the callback has
// returned.
struct Seen {
    std::mutex m;
    std::vector<EVENT_RECORD> records;
    std::vector<std::string> payloads;
    void add(const etw::EtwEventRecord& r) {
        std::lock_guard<std::mutex> g(m);
        records.push_back(*r.record);
        payloads.emplace_back(static_cast<const char*>(r.record->UserData), r.record->UserDataLength);
    }
};

TEST(InProcessEtwSessionProcessor, RecordOfOneEvent) {
    Seen seen;
    int context = 0;
    auto processor = std::make_shared<tavrin::InProcessEtwSessionProcessor>(&context, [&](etw::EtwEventRecord& r) {
        EXPECT_EQ(r.descriptor.Level, r.record->EventHeader.EventDescriptor.Level);
        seen.add(r);
    });
    // process() returns 0 here. enableProvider(nullptr) must come before logging, because without
    // a subscription a log call delivers nothing.
    EXPECT_EQ(processor->process(), 0);
    processor->enableProvider(nullptr);
    tavrin::Log log(std::make_unique<tavrin::InProcessEtwProvider>(processor.get()));
    log.log(LogLevel::Trace, "Session", 9, L"no arguments");
    ASSERT_EQ(seen.records.size(), 1u);
    const EVENT_RECORD& r = seen.records[0];
    // The user data follows the layout payloadOf builds in the LogMessage tests. It holds a 2-byte
    // name length, "Session" (7 bytes), a 2-byte line, a 2-byte message length and "no arguments"
    // in UTF-16 (12 characters, 24 bytes), 37 bytes in all.
    EXPECT_EQ(r.UserDataLength, 2u + 7 + 2 + 2 + 2 * 12);
    EXPECT_EQ(r.EventHeader.Size, 104);
    EXPECT_EQ(r.EventHeader.HeaderType, 0);
    EXPECT_EQ(r.EventHeader.Flags, 0x20);
    EXPECT_EQ(r.EventHeader.ProcessId, static_cast<ULONG>(::getpid()));
    // The thread id equals the test thread's because the delivery happens inside log.log.
    EXPECT_EQ(r.EventHeader.ThreadId, static_cast<ULONG>(::syscall(SYS_gettid)));
    EXPECT_TRUE(r.EventHeader.ProviderId == tavrin::format::kLogProviderGuid);
    EXPECT_EQ(r.EventHeader.EventDescriptor.Level, 5);
    EXPECT_EQ(r.EventHeader.EventDescriptor.Keyword, 5u);
    EXPECT_EQ(r.BufferContext.Alignment, 8);
    EXPECT_EQ(r.BufferContext.LoggerId, 0x539);
    // UserContext carries back the pointer that was passed to the constructor.
    EXPECT_EQ(r.UserContext, &context);
    EXPECT_GT(r.EventHeader.TimeStamp.QuadPart, 130000000000000000LL); // after 2012
}

TEST(InProcessEtwSessionProcessor, SubscriptionsDecideTheDeliveries) {
    Seen seen;
    auto processor =
        std::make_shared<tavrin::InProcessEtwSessionProcessor>(nullptr, [&](etw::EtwEventRecord& r) { seen.add(r); });
    tavrin::Log log(std::make_unique<tavrin::InProcessEtwProvider>(processor.get()));
    log.log(LogLevel::Info, "S", 1, L"nobody subscribed");
    EXPECT_TRUE(seen.records.empty());
    // Each enableProvider call adds one subscription, so one log call is delivered twice. After
    // stop, nothing more arrives.
    processor->enableProvider(nullptr);
    processor->enableProvider(nullptr);
    log.log(LogLevel::Info, "S", 1, L"twice");
    EXPECT_EQ(seen.records.size(), 2u);
    processor->stop();
    log.log(LogLevel::Info, "S", 1, L"after stop");
    EXPECT_EQ(seen.records.size(), 2u);
}

TEST(InProcessEtwSessionProcessor, ConcurrentThreadsGetTheirOwnRecords) {
    Seen seen;
    auto processor =
        std::make_shared<tavrin::InProcessEtwSessionProcessor>(nullptr, [&](etw::EtwEventRecord& r) { seen.add(r); });
    processor->enableProvider(nullptr);
    tavrin::Log log(std::make_unique<tavrin::InProcessEtwProvider>(processor.get()));
    std::atomic<int> tids[2];
    std::thread a([&] {
        tids[0] = static_cast<int>(::syscall(SYS_gettid));
        log.log(LogLevel::Error, "A", 1, L"from %S", "a");
    });
    std::thread b([&] {
        tids[1] = static_cast<int>(::syscall(SYS_gettid));
        log.log(LogLevel::Warn, "B", 2, L"from %S", "b");
    });
    a.join();
    b.join();
    ASSERT_EQ(seen.records.size(), 2u);
    std::set<ULONG> threads;
    for (size_t i = 0; i < 2; ++i) {
        threads.insert(seen.records[i].EventHeader.ThreadId);
        // Each payload starts with a 2-byte file-name length, so the one-letter name "A" or "B"
        // sits at offset 2 and shows which thread logged it. Error is level 2 and Warn is level 3.
        bool fromA = seen.payloads[i].find('A') == 2;
        EXPECT_EQ(seen.records[i].EventHeader.ThreadId, static_cast<ULONG>(tids[fromA ? 0 : 1]));
        EXPECT_EQ(seen.records[i].EventHeader.EventDescriptor.Level, fromA ? 2 : 3);
    }
    EXPECT_EQ(threads.size(), 2u);
}

// stop must not return while a callback is running. The callback sets inside and then blocks until
// release is set. After 50 ms the stopper must still be blocked, and once it returns, finished
// must already be true.
TEST(InProcessEtwSessionProcessor, ConcurrentStopWaitsForDeliveriesInFlight) {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false;
    bool release = false;
    std::atomic<bool> finished{false};
    auto processor = std::make_shared<tavrin::InProcessEtwSessionProcessor>(nullptr, [&](etw::EtwEventRecord&) {
        std::unique_lock<std::mutex> g(m);
        inside = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
        finished = true;
    });
    processor->enableProvider(nullptr);
    tavrin::Log log(std::make_unique<tavrin::InProcessEtwProvider>(processor.get()));
    std::thread logger([&] { log.log(LogLevel::Info, "S", 1, L"slow"); });
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return inside; });
    }
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        processor->stop();
        stopped = true;
        EXPECT_TRUE(finished);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopped);
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
        cv.notify_all();
    }
    stopper.join();
    logger.join();
    EXPECT_TRUE(stopped);
}

// deliver called from inside the callback is dropped rather than nested, so the callback runs
// once. processor is captured by reference and is assigned before any event is delivered.
TEST(InProcessEtwSessionProcessor, NestedDeliveryIsDropped) {
    int calls = 0;
    std::shared_ptr<tavrin::InProcessEtwSessionProcessor> processor;
    std::unique_ptr<tavrin::Log> log;
    processor = std::make_shared<tavrin::InProcessEtwSessionProcessor>(nullptr, [&](etw::EtwEventRecord&) {
        ++calls;
        etw::EtwEvent inner;
        processor->deliver(inner);
    });
    processor->enableProvider(nullptr);
    log = std::make_unique<tavrin::Log>(std::make_unique<tavrin::InProcessEtwProvider>(processor.get()));
    log->log(LogLevel::Info, "S", 1, L"outer");
    EXPECT_EQ(calls, 1);
}

} // namespace
