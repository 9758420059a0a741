#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "config/AgentParamsHolder.h"
#include "config/testsupport/ConfigRoot.h"
#include "port/testsupport/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using tavrin::AgentParamsHolder;
using tavrin::LogLevel;
using testsupport::ConfigRoot;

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
    AgentParamsHolder holder;
    first.holder = &holder;
    holder.listeners().subscribe(&Recorder::callback, &first);
    holder.listeners().subscribe(&Recorder::callback, &second);

    { auto params = holder.write(); } // no change at all still notifies
    ASSERT_TRUE(first.waitFor(1));
    {
        auto params = holder.tryWrite(1);
        ASSERT_TRUE(params);
        params->keepAliveInterval = 60;
    }
    ASSERT_TRUE(first.waitFor(2));
    ASSERT_TRUE(second.waitFor(2));
    // Shared accesses run no listener.
    { auto params = holder.read(); EXPECT_EQ(params->keepAliveInterval, 60u); }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(first.count(), 2);
    EXPECT_EQ(second.count(), 2);
    EXPECT_TRUE(first.couldRead);
    for (auto id : first.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(AgentParamsHolder, TryWriteGivesUpAfterItsTimeOutAndReleasesNothing) {
    ConfigRoot config;
    Recorder recorder;
    AgentParamsHolder holder;
    holder.listeners().subscribe(&Recorder::callback, &recorder);

    std::atomic<bool> writing{false};
    std::thread writer([&] {
        auto params = holder.write();
        writing = true;
        std::this_thread::sleep_for(2s);
    });
    while (!writing) std::this_thread::sleep_for(5ms);
    const auto start = std::chrono::steady_clock::now();
    auto attempt = holder.tryWrite(1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(attempt);
    EXPECT_EQ(attempt.get(), nullptr);
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 1900ms);
    attempt.reset(); // releasing a timed-out access does nothing
    writer.join();
    ASSERT_TRUE(recorder.waitFor(1)); // the writer's release
    std::this_thread::sleep_for(200ms);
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
    std::this_thread::sleep_for(100ms);
    std::thread reader([&] {
        auto params = holder.read();
        note("reader");
    });
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard g(m);
        EXPECT_TRUE(order.empty());
    }
    firstReader.reset();
    writer.join();
    reader.join();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST(AgentParamsHolder, TheHolderWaitsForRunningListenerTasks) {
    ConfigRoot config;
    std::atomic<bool> finished{false};
    {
        AgentParamsHolder holder;
        holder.listeners().subscribe(
            [](void* context, void*) {
                std::this_thread::sleep_for(300ms);
                static_cast<std::atomic<bool>*>(context)->store(true);
            },
            &finished);
        auto params = holder.write();
    }
    EXPECT_TRUE(finished);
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

    template <typename Predicate>
    static bool eventually(Predicate p, std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (p()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return p();
    }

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
    EXPECT_TRUE(eventually([&] { return holder.read()->keepAliveInterval == 77u; }, 2s));
    EXPECT_TRUE(recorder.waitFor(2));
    // An unchanged file is not loaded again.
    std::this_thread::sleep_for(400ms);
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

TEST_F(Watcher, StoppingDuringTheFirstWaitEndsWithoutAPass) {
    testsupport::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    {
        AgentParamsHolder holder({true, 10000});
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(log.count(LogLevel::Info, L"was changed"), 0u);
    EXPECT_EQ(log.count(LogLevel::Warn, L"Failed to query file time stamps"), 0u);
}

TEST_F(Watcher, ShortIntervalsCountAsTheMinimum) {
    // With the product's minimum of 1000 ms, 500 ms gives a first pass after 2000 ms.
    tavrin::Structs::AgentParams::setMinimumWatchIntervalForTests(1000);
    const auto start = std::chrono::steady_clock::now();
    Recorder recorder;
    AgentParamsHolder holder({true, 500});
    holder.listeners().subscribe(&Recorder::callback, &recorder);
    ASSERT_TRUE(recorder.waitFor(1, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
}

} // namespace
