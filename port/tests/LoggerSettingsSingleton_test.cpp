/*
 * Tests the cross-process logger settings block from two sides: this process and a helper child
 * process that opens it, holds its mutex, or waits for its event. The first opener creates and
 * initialises the block, later openers find it unchanged, and setQuickLogPath stores a name and
 * signals the event. Publishing only waits a bounded time when another process holds the mutex. If
 * creation fails, the call returns null and is tried again on the next call. The quick binary
 * writer publishes each completed file's bare name on rotation.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include <windows.h>

#include "platform/testsupport/ChildProcess.h"
#include "port/logging/LogProcessorConfig.h"
#include "port/logging/LoggerSettingsSingleton.h"
#include "port/logging/SynchronizedTimedBinaryLogWriter.h"
#include "platform/testsupport/TestRoot.h"
#include "port/testsupport/LogpipeRecords.h"
#include "port/testsupport/LogpipeSettings.h"
#include "port/testsupport/LogpipeTestDoc.h"
#include "port/testsupport/ServiceAccounts.h"
#include "port/testsupport/LogCapture.h"
#include "host/machine.h"

namespace {

using testsupport::ChildProcess;
using tavrin::LogLevel;

// The helper takes a mode ("open", "hold <ms>", "wait") and prints lines such as "created=…
// initialised=… name=…" that the tests compare exactly.
std::string helper() { return testsupport::binPath("logpipe_settings_helper"); }

// The test and its helpers run as the agent service, one of the accounts the objects admit.
struct SettingsTest : ::testing::Test {
    testsupport::TestRoot root;
    void SetUp() override {
        // Some tests change the service accounts setting, so each test registers the accounts
        // again before it opens the shared objects.
        testsupport::registerServiceAccounts();
        ::setenv("PLATFORM_SERVICE_NAME", "TavrinAgent", 1);
    }
    // Without this, later tests in the same program would still run as the agent service.
    void TearDown() override { ::unsetenv("PLATFORM_SERVICE_NAME"); }
};

// The first child creates the block, so it reports created=1 and an empty name.
TEST_F(SettingsTest, FirstCreatorClearsTheBlockAndOthersLeaveIt) {
    ChildProcess first({helper(), "open"});
    EXPECT_EQ(first.readLine().value_or(""), "created=1 initialised=1 name=");
    ASSERT_TRUE(first.wait());

    auto settings = tavrin::getLoggerSettings();
    ASSERT_TRUE(settings);
    settings->setQuickLogPath(L"Halvora_quick_4.binlog");
    {
        // The scope ends the lock before the second child starts, because the helper's "open"
        // takes the same mutex to read the name.
        auto block = settings->lock();
        EXPECT_EQ(block->initialised, 1);
        // Only the name was written: setQuickLogPath left the other fields as the creator cleared
        // them.
        EXPECT_EQ(block->reserved1, 0);
        EXPECT_EQ(block->quickLogging, 0);
        EXPECT_EQ(testsupport::quickLogName(*block), L"Halvora_quick_4.binlog");
    }
    // A second process finds the block as it is.
    ChildProcess second({helper(), "open"});
    // created=0 and the name written earlier show that the second opener did not clear the block
    // again.
    EXPECT_EQ(second.readLine().value_or(""), "created=0 initialised=1 name=Halvora_quick_4.binlog");
    ASSERT_TRUE(second.wait());
}

TEST_F(SettingsTest, NameLengthLimit) {
    testsupport::LogCapture log;
    auto settings = tavrin::getLoggerSettings();
    ASSERT_TRUE(settings);
    // 199 characters is the longest name accepted, and 200 is rejected.
    const std::wstring longest(199, L'n');
    settings->setQuickLogPath(longest);
    EXPECT_EQ(testsupport::quickLogName(*settings->lock()), longest);
    // A zero timeout only polls, so this checks that publishing had already signalled the log
    // event.
    EXPECT_TRUE(WaitForSingleObject(settings->getLogEvent().handle(), 0) == WAIT_OBJECT_0);
    try {
        // The rejected name leaves the stored one untouched, throws, and logs exactly one warning.
        settings->setQuickLogPath(std::wstring(200, L'm'));
        ADD_FAILURE() << "accepted 200 characters";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "name too long");
    }
    EXPECT_EQ(testsupport::quickLogName(*settings->lock()), longest);
    EXPECT_EQ(log.count(LogLevel::Warn, L"name too long"), 1u);
}

TEST_F(SettingsTest, HangingHolderDelaysPublishingOnlyForItsBound) {
    auto settings = tavrin::getLoggerSettings();
    ASSERT_TRUE(settings);
    // This shortens the bound to 300 ms so that the test finishes fast. It is restored below,
    // because the setting outlasts this test.
    LoggerSettingsSingleton::setPublishWaitForTests(300);
    // The child takes the mutex and keeps it for 20000 ms, far longer than the 5 s checked below.
    ChildProcess holder({helper(), "hold", "20000"});
    ASSERT_TRUE(holder.waitForLine("locked"));
    testsupport::LogCapture log;
    auto start = std::chrono::steady_clock::now();
    settings->setQuickLogPath(L"Halvora_quick_9.binlog");
    auto took = std::chrono::steady_clock::now() - start;
    // If the call had waited for the holder, it would have taken about 20 s. Staying under 5 s
    // shows that it gave up after its bound.
    EXPECT_LT(took, std::chrono::seconds(5));
    // Giving up on the publish after the bound logs nothing.
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    // SIGKILL leaves the mutex abandoned, and the next publish takes it over.
    holder.signal(SIGKILL);
    holder.wait();
    LoggerSettingsSingleton::setPublishWaitForTests(LoggerSettingsSingleton::kDefaultPublishWaitMs);
    // Once the holder is gone, publishing works again.
    settings->setQuickLogPath(L"Halvora_quick_10.binlog");
    EXPECT_EQ(testsupport::quickLogName(*settings->lock()), L"Halvora_quick_10.binlog");
}

TEST_F(SettingsTest, CreationFailureGivesNothingAndIsTriedAgain) {
    // With this service accounts setting, creating the shared objects must fail.
    platform::writeSetting("service_accounts", "TavrinHelperService", "0");
    platform::reloadMachineSettings();
    testsupport::LogCapture log;
    // The failure gives a null pointer instead of an exception, with one error and one warning
    // logged.
    EXPECT_FALSE(tavrin::getLoggerSettings());
    EXPECT_EQ(log.count(LogLevel::Error, L"LoggerSettings: init failed!"), 1u) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Warn, L"Returning a null pointer (without rethrowing) at the caller's request..."),
              1u);
    // The failure was not remembered: once the accounts are back, the next call creates the
    // settings.
    testsupport::registerServiceAccounts();
    EXPECT_TRUE(tavrin::getLoggerSettings());
}

TEST_F(SettingsTest, QuickWriterPublishesTheBareNameAndWakesAnotherProcess) {
    ASSERT_TRUE(testsupport::useConfigFolder(root.driveC()));
    ASSERT_TRUE(std::filesystem::create_directories(root.driveC() + "/logs"));
    tavrin::LogProcessorConfig config;
    ASSERT_TRUE(tavrin::getLoggerSettings());
    ChildProcess waiter({helper(), "wait"});
    ASSERT_TRUE(waiter.waitForLine("ready"));
    // The writer is given a full path. What the waiter sees is only the file name, with "_quick_0"
    // and ".binlog" added.
    tavrin::SynchronizedTimedBinaryLogWriter writer(L"C:\\logs\\Halvora", &config);
    testsupport::RecordSource source([&](etw::EtwEventRecord& r) { writer.write(r); });
    source.log(LogLevel::Info, "Quick", 1, L"one");
    // Rotation completes file 0, publishes its name and signals the event, which wakes the waiting
    // child.
    writer.rotate();
    EXPECT_EQ(waiter.readLine().value_or(""), "signalled name=Halvora_quick_0.binlog");
    auto status = waiter.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(LogsFolder, UnderProgramData) {
    testsupport::TestRoot root;
    // Log file names are built from these parts: the stem, then the suffix, then an index, as in
    // Halvora_quick_0.binlog.
    EXPECT_EQ(tavrin::getLogsFolder(), L"C:\\ProgramData\\Tavrin\\logs");
    EXPECT_EQ(tavrin::getLogFileStem(), L"Halvora");
    EXPECT_EQ(tavrin::getQuickLogSuffix(), L"_quick");
}

} // namespace
