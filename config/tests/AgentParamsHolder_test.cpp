#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/AgentParamsHolder.h"
#include "config/testsupport/ConfigRoot.h"
#include "platform/testsupport/Eventually.h"
#include "port/testsupport/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using tavrin::AgentParamsHolder;
using tavrin::LogLevel;
using testsupport::ConfigRoot;
using testsupport::eventually;

// A listener that counts its calls and remembers the threads they came on.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    std::vector<std::thread::id> threads;
    AgentParamsHolder* holder = nullptr;
    bool couldRead = true;

    static void callback(void* context, void* argument) {
        auto* self = static_cast<Recorder*>(context);
        bool read = true;
        if (self->holder) read = static_cast<bool>(self->holder->read()); // the lock is free again
        std::lock_guard g(self->mutex);
        self->couldRead = self->couldRead && read && argument == nullptr;
        ++self->calls;
        self->threads.push_back(std::this_thread::get_id());
        self->changed.notify_all();
    }
    bool waitFor(int n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock g(mutex);
        return changed.wait_for(g, limit, [&] { return calls >= n; });
    }
    int count() {
        std::lock_guard g(mutex);
        return calls;
    }
};

TEST(AgentParamsHolder, EveryExclusiveAccessRunsEachListenerOnceOnAnotherThread) {
    ConfigRoot config;
    Recorder first, second; // outlive the holder, whose listener tasks may still call them
    auto holder = std::make_unique<AgentParamsHolder>();
    first.holder = holder.get();
    holder->listeners().subscribe(&Recorder::callback, &first);
    holder->listeners().subscribe(&Recorder::callback, &second);

    { auto params = holder->write(); } // no change at all still notifies
    ASSERT_TRUE(first.waitFor(1));
    {
        auto params = holder->tryWrite(1);
        ASSERT_TRUE(params);
        params->keepAliveInterval = 60;
    }
    ASSERT_TRUE(first.waitFor(2));
    ASSERT_TRUE(second.waitFor(2));
    // Shared accesses run no listener: once the holder is gone (it waits for every listener task
    // still running), the counts are final.
    { auto params = holder->read(); EXPECT_EQ(params->keepAliveInterval, 60u); }
    first.holder = nullptr;
    holder.reset();
    EXPECT_EQ(first.count(), 2);
    EXPECT_EQ(second.count(), 2);
    EXPECT_TRUE(first.couldRead);
    for (auto id : first.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(AgentParamsHolder, TryWriteGivesUpAfterItsTimeOutAndReleasesNothing) {
    ConfigRoot config;
    Recorder recorder;
    auto holder = std::make_unique<AgentParamsHolder>();
    holder->listeners().subscribe(&Recorder::callback, &recorder);

    // The writer keeps its access until the attempt has given up.
    std::mutex m;
    std::condition_variable changed;
    bool writing = false, attemptOver = false;
    std::thread writer([&] {
        auto params = holder->write();
        std::unique_lock g(m);
        writing = true;
        changed.notify_all();
        changed.wait(g, [&] { return attemptOver; });
    });
    {
        std::unique_lock g(m);
        changed.wait(g, [&] { return writing; });
    }
    auto attempt = holder->tryWrite(1);
    EXPECT_FALSE(attempt);
    EXPECT_EQ(attempt.get(), nullptr);
    attempt.reset(); // releasing a timed-out access does nothing
    {
        std::lock_guard g(m);
        attemptOver = true;
    }
    changed.notify_all();
    writer.join();
    ASSERT_TRUE(recorder.waitFor(1)); // the writer's release
    holder.reset(); // waits for every listener task still running
    EXPECT_EQ(recorder.count(), 1);
}

TEST(AgentParamsHolder, AWaitingWriterKeepsNewReadersOut) {
    ConfigRoot config;
    AgentParamsHolder holder;
    std::mutex m;
    std::vector<std::string> order;
    auto note = [&](const char* what) {
        std::lock_guard g(m);
        order.push_back(what);
    };
    auto firstReader = holder.read();
    std::thread writer([&] {
        auto params = holder.write();
        note("writer");
    });
    EXPECT_TRUE(eventually([&] { return holder.accessLock().waitingWriters() == 1; }));
    std::thread reader([&] {
        auto params = holder.read();
        note("reader");
    });
    // The reader either queues behind the waiting writer or (wrongly) comes in.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard g(m);
        return holder.accessLock().waitingReaders() == 1 || !order.empty();
    }));
    {
        std::lock_guard g(m);
        EXPECT_TRUE(order.empty());
    }
    firstReader.reset();
    writer.join();
    reader.join();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

// Whether the thread sleeps (state S), as a thread blocked in a wait does.
bool threadSleeps(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

TEST(AgentParamsHolder, TheHolderWaitsForRunningListenerTasks) {
    ConfigRoot config;
    // The listener runs until it is let go, which happens once the thread that destroys the holder
    // sleeps: waiting in the destructor for the listener, or (wrongly) somewhere after it.
    struct Gate {
        std::mutex m;
        std::condition_variable changed;
        bool started = false, open = false;
        std::atomic<bool> finished{false};
    } gate;
    const pid_t destroyer = ::gettid();
    std::atomic<bool> destroying{false};
    std::thread opener([&] {
        while (!destroying || !threadSleeps(destroyer)) std::this_thread::yield();
        std::lock_guard g(gate.m);
        gate.open = true;
        gate.changed.notify_all();
    });
    {
        AgentParamsHolder holder;
        holder.listeners().subscribe(
            [](void* context, void*) {
                auto* gate = static_cast<Gate*>(context);
                std::unique_lock g(gate->m);
                gate->started = true;
                gate->changed.notify_all();
                gate->changed.wait(g, [&] { return gate->open; });
                gate->finished = true;
            },
            &gate);
        { auto params = holder.write(); }
        std::unique_lock g(gate.m);
        gate.changed.wait(g, [&] { return gate.started; });
        destroying = true;
    }
    EXPECT_TRUE(gate.finished);
    opener.join();
}

TEST(AgentParamsHolder, AccessHandlesMoveAndReleaseOnce) {
    ConfigRoot config;
    AgentParamsHolder holder;
    auto first = holder.write();
    auto moved = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_TRUE(moved);
    moved.reset();
    moved.reset();
    EXPECT_TRUE(holder.tryWrite(0)); // free again, exactly once
}

// The watcher, with its interval shortened.
class Watcher : public ::testing::Test {
protected:
    void SetUp() override {
        tavrin::Structs::AgentParams::setMinimumWatchIntervalForTests(50);
        config = std::make_unique<ConfigRoot>();
    }
    void TearDown() override { tavrin::Structs::AgentParams::setMinimumWatchIntervalForTests(1000); }

    std::unique_ptr<ConfigRoot> config;
};

TEST_F(Watcher, TheFirstPassReloadsAndALaterEditIsPickedUpWithinAnInterval) {
    testsupport::LogCapture log;
    Recorder recorder;
    AgentParamsHolder holder({true, 100});
    holder.listeners().subscribe(&Recorder::callback, &recorder);
    // The first pass (after two intervals) reloads though nothing changed.
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(log.count(LogLevel::Info, L"The AgentParams config file config.json was changed, loading the new "
                                        L"configuration",
                        "Messages"),
              1u)
        << log.dump();

    config->writeDocument("config.json", L"{\"keepAliveInterval\":77}", true);
    EXPECT_TRUE(eventually([&] { return holder.read()->keepAliveInterval == 77u; }));
    EXPECT_TRUE(recorder.waitFor(2));
    // An unchanged file is not loaded again: two more whole passes find nothing to load.
    const uint64_t passes = holder.read()->finishedWatchPasses();
    ASSERT_TRUE(eventually([&] { return holder.read()->finishedWatchPasses() >= passes + 2; }));
    EXPECT_EQ(log.count(LogLevel::Info, L"was changed", "Messages"), 2u) << log.dump();
    EXPECT_EQ(recorder.count(), 2);
}

TEST_F(Watcher, ADeletedFileIsWrittenAgainFromTheValuesInMemory) {
    testsupport::LogCapture log;
    Recorder recorder;
    AgentParamsHolder holder({true, 100});
    holder.listeners().subscribe(&Recorder::callback, &recorder);
    ASSERT_TRUE(recorder.waitFor(1));
    holder.write()->keepAliveInterval = 12; // in memory only
    std::filesystem::remove(config->path("config.json"));
    ASSERT_TRUE(eventually([&] { return config->exists("config.json") && !config->bytes("config.json").empty(); }));
    EXPECT_NE(config->documentText("config.json").find(L"\"keepAliveInterval\":12"), std::wstring::npos);
    EXPECT_TRUE(eventually([&] {
        return log.count(LogLevel::Warn, L"Failed to query file time stamps, recreating AgentParams from current "
                                         L"settings (",
                         "Messages") == 1;
    }));
    EXPECT_EQ(holder.read()->keepAliveInterval, 12u);
}

// The first wait of a watcher with a day's interval lasts two days: a stop that did not end it
// would hold the test until its time-out.
TEST_F(Watcher, StoppingDuringTheFirstWaitEndsWithoutAPass) {
    testsupport::LogCapture log;
    {
        AgentParamsHolder holder({true, 24 * 3600 * 1000});
        EXPECT_EQ(holder.read()->runningWatchInterval(), 24u * 3600 * 1000);
    }
    EXPECT_EQ(log.count(LogLevel::Info, L"was changed"), 0u);
    EXPECT_EQ(log.count(LogLevel::Warn, L"Failed to query file time stamps"), 0u);
}

TEST_F(Watcher, ShortIntervalsCountAsTheMinimum) {
    struct Case {
        DWORD minimum;
        DWORD asked;
        DWORD used;
    };
    const Case cases[] = {
        {1000, 500, 1000},   // the product's minimum
        {1000, 1000, 1000},
        {1000, 1500, 1500},
        {1000, 0, 1000},
        {50, 100, 100},      // as a test lowers it
        {50, 10, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "minimum " << c.minimum << ", asked " << c.asked);
        tavrin::Structs::AgentParams::setMinimumWatchIntervalForTests(c.minimum);
        AgentParamsHolder holder({true, c.asked});
        EXPECT_EQ(holder.read()->runningWatchInterval(), c.used);
    }
}

} // namespace
