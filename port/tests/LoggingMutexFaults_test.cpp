// Another process holds the shared logging mutex "Global\AgentLogSetSync" and hangs, or dies holding
// it (SIGKILL, so the mutex is abandoned): this process's logging goes on. Its quick log keeps
// rotating, every line logged reaches the files, and once the holder is gone the completed files are
// published again and other processes can take the mutex.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <windows.h>

#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/TestRoot.h"
#include "port/documents/PersistentJson.h"
#include "port/logging/InProcessLogger.h"
#include "port/logging/Log.h"
#include "port/logging/LoggerSettingsSingleton.h"
#include "port/logging/TimedBinaryLogWriter.h"
#include "port/testsupport/LogpipeRecords.h"
#include "port/testsupport/LogpipeTestDoc.h"
#include "port/testsupport/ServiceAccounts.h"

namespace {

using testsupport::ChildProcess;

constexpr int kThreads = 3;
constexpr int kLinesPerThread = 300;

std::string helper() { return testsupport::binPath("logpipe_settings_helper"); }

class LoggingMutexFault : public ::testing::Test {
protected:
    testsupport::TestRoot root;
    std::unique_ptr<tavrin::InProcessLogger::InstalledLogHolder> pipeline;

    void SetUp() override {
        // The agent's service account, which the shared objects admit.
        testsupport::registerServiceAccounts();
        ::setenv("PLATFORM_SERVICE_NAME", "TavrinAgent", 1);
        ASSERT_TRUE(testsupport::useConfigFolder(root.driveC()));
        // The quick log alone; it rotates when the test says so (its timer is an hour away).
        std::ofstream(root.driveC() + "/cfg/logProcessorService.json", std::ios::binary)
            << tavrin::PersistentJson::encodeDocument(LR"({"mode": "quickbinary", "rotationInterval": 3600})", false);
        // A shortened bound for publishing a completed file while another process holds the mutex.
        LoggerSettingsSingleton::setPublishWaitForTests(100);
        pipeline = tavrin::InProcessLogger::startPipeline();
    }

    void TearDown() override {
        pipeline.reset();
        tavrin::InProcessLogger::releasePipeline();
        LoggerSettingsSingleton::setPublishWaitForTests(LoggerSettingsSingleton::kDefaultPublishWaitMs);
        ::unsetenv("PLATFORM_SERVICE_NAME");
    }

    tavrin::TimedBinaryLogWriter* quickWriter() {
        return dynamic_cast<tavrin::TimedBinaryLogWriter*>(tavrin::InProcessLogger::pipeline()->service()->writer());
    }

    // Threads log numbered lines while the quick log's timer action rotates it `rotations` times.
    // A deadlock ends the test program: nothing else could end the test.
    void logWhileRotating(int round, int rotations) {
        auto work = std::async(std::launch::async, [&] {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([=] {
                    for (int i = 0; i < kLinesPerThread; ++i)
                        LOG_INFO(L"fault line %d of thread %d in round %d", i, t, round);
                });
            for (int r = 0; r < rotations; ++r) quickWriter()->onTimer();
            for (auto& thread : threads) thread.join();
        });
        if (work.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            std::fprintf(stderr, "logging is deadlocked behind the shared logging mutex\n");
            std::_Exit(1);
        }
    }

    // How often each numbered line of the rounds is in the quick log files, once the pipeline has
    // handed everything to them.
    std::map<std::wstring, int> loggedLines() {
        pipeline.reset();
        tavrin::InProcessLogger::releasePipeline();
        std::map<std::wstring, int> seen;
        const std::string folder = root.driveC() + "/ProgramData/Tavrin/logs";
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::vector<testsupport::BinaryRecord> records;
            EXPECT_TRUE(testsupport::parseBinaryLog(testsupport::readFile(entry.path()), records)) << entry.path();
            for (const auto& record : records) {
                const std::wstring text = testsupport::messageOf(record);
                if (text.rfind(L"fault line ", 0) == 0) ++seen[text];
            }
        }
        return seen;
    }

    void expectEveryLineOnce(const std::map<std::wstring, int>& seen, int rounds) {
        EXPECT_EQ(seen.size(), static_cast<size_t>(rounds * kThreads * kLinesPerThread));
        for (int round = 0; round < rounds; ++round)
            for (int t = 0; t < kThreads; ++t)
                for (int i = 0; i < kLinesPerThread; ++i) {
                    const std::wstring line = L"fault line " + std::to_wstring(i) + L" of thread " + std::to_wstring(t) +
                                              L" in round " + std::to_wstring(round);
                    auto found = seen.find(line);
                    ASSERT_TRUE(found != seen.end() && found->second == 1)
                        << "line " << i << " of thread " << t << " in round " << round << " logged "
                        << (found == seen.end() ? 0 : found->second) << " times";
                }
    }

    // What another process finds in the shared block: it takes the mutex and reads the name.
    std::string publishedName() {
        ChildProcess reader({helper(), "open"});
        std::string line = reader.readLine().value_or("(nothing)");
        reader.wait();
        return line;
    }
};

TEST_F(LoggingMutexFault, AHolderThatHangsHoldsNoLineBackAndPublishingResumesWhenItIsGone) {
    ASSERT_NE(quickWriter(), nullptr);
    ChildProcess holder({helper(), "hold", "600000"});
    ASSERT_TRUE(holder.waitForLine("locked"));
    logWhileRotating(0, 3);

    // The holder dies still holding the mutex: the next rotation takes it over and publishes.
    holder.signal(SIGKILL);
    ASSERT_TRUE(holder.wait());
    ChildProcess waiter({helper(), "wait"});
    ASSERT_TRUE(waiter.waitForLine("ready"));
    logWhileRotating(1, 1);
    EXPECT_EQ(waiter.readLine().value_or(""), "signalled name=Halvora_quick_3.binlog");
    EXPECT_EQ(publishedName(), "created=0 initialised=1 name=Halvora_quick_3.binlog");
    expectEveryLineOnce(loggedLines(), 2);
}

TEST_F(LoggingMutexFault, AHolderKilledWhileHoldingLeavesTheMutexUsable) {
    ASSERT_NE(quickWriter(), nullptr);
    {
        ChildProcess holder({helper(), "hold", "600000"});
        ASSERT_TRUE(holder.waitForLine("locked"));
        holder.signal(SIGKILL);
        ASSERT_TRUE(holder.wait());
    }
    ChildProcess waiter({helper(), "wait"});
    ASSERT_TRUE(waiter.waitForLine("ready"));
    logWhileRotating(0, 2);
    EXPECT_EQ(waiter.readLine().value_or("").rfind("signalled name=Halvora_quick_", 0), 0u);
    // Other processes take the mutex as before and find the last completed file.
    EXPECT_EQ(publishedName(), "created=0 initialised=1 name=Halvora_quick_1.binlog");
    logWhileRotating(1, 1);
    EXPECT_EQ(publishedName(), "created=0 initialised=1 name=Halvora_quick_2.binlog");
    expectEveryLineOnce(loggedLines(), 2);
}

} // namespace
