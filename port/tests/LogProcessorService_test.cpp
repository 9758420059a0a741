/*
 * Tests LogProcessorService, which takes delivered log records, writes them through a writer
 * chosen by the configured mode, and at start archives old event logs found in the logs folder.
 * ServiceTest gives each test its own root with a config folder and an empty logs folder. run()
 * connects a Log to a started service through an InProcessEtwSessionProcessor, and Running::finish
 * takes that apart in an order that leaves complete files. The later tests use InProcessLogger's
 * process-wide pipeline instead. That pipeline has to be started before LOG_INFO reaches a file
 * and released afterwards.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <windows.h>

#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/Eventually.h"
#include "platform/testsupport/TestRoot.h"
#include "port/logging/BinaryLogWriter.h"
#include "port/logging/InProcessEtwSessionProcessor.h"
#include "port/logging/InProcessLogger.h"
#include "port/logging/LogProcessorService.h"
#include "port/logging/LoggerSettingsSingleton.h"
#include "port/logging/SynchronizedTimedBinaryLogWriter.h"
#include "port/logging/TeeLogWriter.h"
#include "port/logging/TextualLogWriter.h"
#include "port/testsupport/LogpipeFolder.h"
#include "port/testsupport/LogpipeRecords.h"
#include "port/testsupport/LogpipeTestDoc.h"
#include "port/testsupport/ServiceAccounts.h"
#include "port/testsupport/LogCapture.h"
#include "host/text.h"

namespace {

using tavrin::LogLevel;
using testsupport::eventually;
using tavrin::LogProcessorService;

struct ServiceTest : ::testing::Test {
    testsupport::TestRoot root;
    // Log files go under the test root's drive C, in the folder that names() and exists() read.
    std::string logs() const { return root.driveC() + "/ProgramData/Tavrin/logs"; }
    void SetUp() override {
        ASSERT_TRUE(testsupport::useConfigFolder(root.driveC()));
        ASSERT_TRUE(std::filesystem::create_directories(logs()));
    }
    testsupport::LogFolder folder() const { return {logs()}; }
    void seed(const std::string& name, const std::string& content) { folder().put(name, content); }
    bool exists(const std::string& name) const { return folder().exists(name); }
    std::vector<std::string> names() const { return folder().names(); }
    // The config is stored encoded by PersistentJson::encodeDocument. A service constructed
    // afterwards picks it up, as config().mode shows.
    void writeConfig(const std::string& json) {
        std::ofstream(root.driveC() + "/cfg/logProcessorService.json", std::ios::binary)
            << tavrin::PersistentJson::encodeDocument(platform::utf8ToWide(json), false);
    }
    // The callback forwards to whatever target points at when an event arrives, and drops the
    // event while it is null. Because target is captured by reference, the service can be built
    // after the processor and detached before it is destroyed.
    std::shared_ptr<tavrin::InProcessEtwSessionProcessor> processorFor(LogProcessorService*& target) {
        return std::make_shared<tavrin::InProcessEtwSessionProcessor>(nullptr, [&target](etw::EtwEventRecord& r) {
            if (target) target->onEvent(r);
        });
    }
    // A started service over its own session processor, with a Log that feeds it.
    struct Running {
        LogProcessorService* target = nullptr;
        std::shared_ptr<tavrin::InProcessEtwSessionProcessor> processor;
        std::unique_ptr<LogProcessorService> service;
        std::unique_ptr<tavrin::Log> log;
        // Stops and destroys the service, so that its writer's files are complete.
        void finish() {
            // The Log goes first so no new events are produced. stop comes next. Clearing target
            // before destruction keeps a late delivery from reaching a destroyed service.
            log.reset();
            service->stop();
            target = nullptr;
            service.reset();
        }
    };
    std::unique_ptr<Running> run() {
        auto r = std::make_unique<Running>();
        r->processor = processorFor(r->target);
        r->service = std::make_unique<LogProcessorService>(nullptr, r->processor, false);
        // target is set only once the service exists, because the processor's callback reads it.
        // start must return 0.
        r->target = r->service.get();
        EXPECT_EQ(r->service->start(), 0);
        r->log = std::make_unique<tavrin::Log>(std::make_unique<tavrin::InProcessEtwProvider>(r->processor.get()));
        return r;
    }
};

template <typename T>
bool is(tavrin::ILogWriter* w) {
    // True only when the dynamic type is exactly T. The dynamic_cast rejects null and unrelated
    // types before typeid dereferences w. The typeid check rejects classes derived from T.
    return dynamic_cast<T*>(w) != nullptr && typeid(*w) == typeid(T);
}

// A mode is one or more case-sensitive writer names joined by '|', with no empty piece. Three
// names nest to the right, so "text|binary|quickbinary" is a tee of text and a second tee of
// binary and quickbinary. Anything else throws runtime_error "Invalid LogWriter mode".
TEST_F(ServiceTest, CreateWriterTable) {
    LogProcessorService* target = nullptr;
    LogProcessorService service(nullptr, processorFor(target), false);
    const std::wstring stem = L"C:\\ProgramData\\Tavrin\\logs\\Halvora";
    using tavrin::BinaryLogWriter;
    using tavrin::SynchronizedTimedBinaryLogWriter;
    using tavrin::TeeLogWriter;
    using tavrin::TextualLogWriter;
    struct Case {
        const wchar_t* mode;
        std::function<bool(tavrin::ILogWriter*)> check; // null: the mode is refused
    } cases[] = {
        {L"text", [](tavrin::ILogWriter* w) { return is<TextualLogWriter>(w); }},
        {L"binary", [](tavrin::ILogWriter* w) { return is<BinaryLogWriter>(w); }},
        {L"quickbinary", [](tavrin::ILogWriter* w) { return is<SynchronizedTimedBinaryLogWriter>(w); }},
        {L"binary|quickbinary",
         [](tavrin::ILogWriter* w) {
             auto* t = dynamic_cast<TeeLogWriter*>(w);
             return t && is<BinaryLogWriter>(t->first()) && is<SynchronizedTimedBinaryLogWriter>(t->second());
         }},
        {L"text|binary|quickbinary",
         [](tavrin::ILogWriter* w) {
             auto* t = dynamic_cast<TeeLogWriter*>(w);
             auto* inner = t ? dynamic_cast<TeeLogWriter*>(t->second()) : nullptr;
             return t && is<TextualLogWriter>(t->first()) && inner && is<BinaryLogWriter>(inner->first()) &&
                    is<SynchronizedTimedBinaryLogWriter>(inner->second());
         }},
        {L"Binary", nullptr},
        {L"text|", nullptr},
        {L"|text", nullptr},
        {L"", nullptr},
    };
    for (const auto& c : cases) {
        std::wstring mode = c.mode;
        if (!c.check) {
            try {
                service.createWriter(mode, stem);
                ADD_FAILURE() << platform::wideToUtf8(mode);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Invalid LogWriter mode") << platform::wideToUtf8(mode);
            }
            continue;
        }
        auto writer = service.createWriter(mode, stem);
        EXPECT_TRUE(c.check(writer.get())) << platform::wideToUtf8(mode);
    }
    // "_quick" is appended once, by the quick writer.
    EXPECT_TRUE(exists("Halvora_quick_0.binlog"));
    EXPECT_FALSE(exists("Halvora_quick_quick_0.binlog"));
}

TEST_F(ServiceTest, ModeAndSharedQuickLoggingFlagAgree) {
    testsupport::registerServiceAccounts();
    ::setenv("PLATFORM_SERVICE_NAME", "TavrinAgent", 1);
    auto settings = tavrin::getLoggerSettings();
    ASSERT_TRUE(settings);
    // The event is opened with SYNCHRONIZE only, which is enough to check with a zero wait whether
    // it was signalled.
    HANDLE refresh = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\AgentLogRefresh");
    ASSERT_NE(refresh, nullptr);
    LogProcessorService* target = nullptr;
    {
        // A quick mode sets the flag and signals the refresh event once.
        writeConfig(R"({"mode": "text|quickbinary"})");
        LogProcessorService service(nullptr, processorFor(target), true);
        EXPECT_TRUE(settings->quickLoggingFlag());
        EXPECT_EQ(WaitForSingleObject(refresh, 0), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(service.config().mode, L"text|quickbinary");
    }
    {
        // The flag already set: no second signal.
        LogProcessorService service(nullptr, processorFor(target), true);
        EXPECT_EQ(WaitForSingleObject(refresh, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    {
        // Another mode while the flag is set gains the quick writer, in memory only.
        writeConfig(R"({"mode": "binary"})");
        LogProcessorService service(nullptr, processorFor(target), true);
        EXPECT_EQ(service.config().mode, L"binary|quickbinary");
        // With the last constructor argument false, the mode stays as written even though the flag
        // is set.
        LogProcessorService without(nullptr, processorFor(target), false);
        EXPECT_EQ(without.config().mode, L"binary");
    }
    CloseHandle(refresh);
    ::unsetenv("PLATFORM_SERVICE_NAME");
}

TEST_F(ServiceTest, TextAndBinaryTeeWritesBoth) {
    writeConfig(R"({"mode": "text|binary"})");
    auto r = run();
    r->log->log(LogLevel::Info, "Tee", 3, L"both %d", 42);
    r->finish();
    std::string text = testsupport::readFile(logs() + "/Halvora_0.log");
    // Each text line is tab-separated and ends with the file, the line, the level name and the
    // expanded message. The binary log holds the same message as a single record.
    EXPECT_NE(text.find("\tTee\t3\tINFO\tboth 42\n"), std::string::npos) << text;
    std::vector<testsupport::BinaryRecord> records;
    ASSERT_TRUE(testsupport::parseBinaryLog(testsupport::readFile(logs() + "/Halvora_0.binlog"), records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(testsupport::messageOf(records[0]), L"both 42");
}


TEST_F(ServiceTest, OtherProvidersAreNotWritten) {
    auto r = run();
    EVENT_RECORD foreign = r->processor->recordTemplate();
    // Flipping the low bit of the last ProviderId byte gives a record from another provider. Only
    // the record with the template's own id reaches the binary file, whose size is checked.
    foreign.EventHeader.ProviderId.Data4[7] ^= 1;
    etw::EtwEventRecord other{&foreign, {}};
    r->service->onEvent(other);
    EVENT_RECORD own = r->processor->recordTemplate();
    etw::EtwEventRecord good{&own, {}};
    r->service->onEvent(good);
    r->finish();
    EXPECT_EQ(testsupport::readFile(logs() + "/Halvora_0.binlog").size(), 86u);
}


// At start, TavrinLog.etl and its numbered files are packed into tavrin.etl.tar.gz and deleted,
// while other files stay. Archiving can still be running when start returns, so the test waits for
// the files to vanish before calling stop.
TEST_F(ServiceTest, ArchivesOldEventLogsAtStart) {
    seed("TavrinLog.etl", std::string(1000, '0'));
    seed("TavrinLog.etl.001", std::string(2000, '1'));
    seed("TavrinLog.etl.002", std::string(3000, '2'));
    seed("other.etl", "keep");
    testsupport::LogCapture log;
    LogProcessorService* target = nullptr;
    LogProcessorService service(nullptr, processorFor(target), false);
    ASSERT_EQ(service.start(), 0);
    EXPECT_TRUE(service.archiveStarted());
    ASSERT_TRUE(eventually([&] { return !exists("TavrinLog.etl.002") && !exists("TavrinLog.etl"); })) << log.dump();
    service.stop();
    EXPECT_TRUE(exists("tavrin.etl.tar.gz"));
    EXPECT_TRUE(exists("other.etl"));
    EXPECT_FALSE(exists("TavrinLog.etl.001"));
    gzFile f = gzopen((logs() + "/tavrin.etl.tar.gz").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string raw;
    char buf[4096];
    for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) raw.append(buf, n);
    gzclose(f);
    // The archive holds three 512-byte headers plus each file padded to a multiple of 512 bytes.
    // 1000 pads to 1024, 2000 to 2048 and 3000 to 3072, for 7680 bytes in all.
    EXPECT_EQ(raw.size(), 3 * 512 + 1024 + 2048 + 3072u);
    for (const char* name : {"TavrinLog.etl", "TavrinLog.etl.001", "TavrinLog.etl.002"})
        EXPECT_NE(raw.find(name), std::string::npos) << name;
}

// Archiving needs the first numbered log, TavrinLog.etl.001, so TavrinLog.etl alone starts
// nothing. Later, a directory in the archive's place makes writing the archive fail. That failure
// logs an error and leaves both logs in place.
TEST_F(ServiceTest, NoArchiveWithoutTheFirstNumberedLogOrWhenArchivingFails) {
    seed("TavrinLog.etl", "x");
    {
        LogProcessorService* target = nullptr;
        LogProcessorService service(nullptr, processorFor(target), false);
        ASSERT_EQ(service.start(), 0);
        EXPECT_FALSE(service.archiveStarted());
        service.stop();
    }
    EXPECT_TRUE(exists("TavrinLog.etl"));
    EXPECT_FALSE(exists("tavrin.etl.tar.gz"));

    // An archive that cannot be written: the logs stay.
    seed("TavrinLog.etl.001", "y");
    ASSERT_EQ(::mkdir((logs() + "/tavrin.etl.tar.gz").c_str(), 0755), 0);
    testsupport::LogCapture log;
    LogProcessorService* target = nullptr;
    LogProcessorService service(nullptr, processorFor(target), false);
    ASSERT_EQ(service.start(), 0);
    ASSERT_TRUE(eventually([&] { return log.count(LogLevel::Error, L"archiveOldLogs failed") > 0; })) << log.dump();
    service.stop();
    EXPECT_TRUE(exists("TavrinLog.etl"));
    EXPECT_TRUE(exists("TavrinLog.etl.001"));
}

// With "logging" false, records are still written to the binary log, but archiving never starts,
// so the numbered log stays.
TEST_F(ServiceTest, LoggingOffStillWritesButArchivesNothing) {
    writeConfig(R"({"logging": false})");
    seed("TavrinLog.etl.001", "y");
    auto r = run();
    r->log->log(LogLevel::Info, "Off", 1, L"still written");
    EXPECT_FALSE(r->service->archiveStarted());
    r->finish();
    std::vector<testsupport::BinaryRecord> records;
    ASSERT_TRUE(testsupport::parseBinaryLog(testsupport::readFile(logs() + "/Halvora_0.binlog"), records));
    EXPECT_EQ(records.size(), 1u);
    EXPECT_TRUE(exists("TavrinLog.etl.001"));
    EXPECT_FALSE(exists("tavrin.etl.tar.gz"));
}


TEST_F(ServiceTest, PipelineWritesLogCallsIntoTheBinaryLog) {
    // installLog throws while no pipeline has been started. After the holder is reset and
    // releasePipeline is called, LOG_INFO still returns but writes nothing, which leaves exactly
    // one record.
    EXPECT_THROW(tavrin::InProcessLogger::installLog(), std::runtime_error);
    {
        auto holder = tavrin::InProcessLogger::startPipeline();
        // %S takes a narrow UTF-8 string and %s takes a std::wstring, giving "n" and "w" in the
        // expected text.
        LOG_INFO(L"through the pipeline %d %S %s", 7, "n", std::wstring(L"w"));
        holder.reset();
        tavrin::InProcessLogger::releasePipeline();
    }
    LOG_INFO(L"no Log any more");
    std::vector<testsupport::BinaryRecord> records;
    ASSERT_TRUE(testsupport::parseBinaryLog(testsupport::readFile(logs() + "/Halvora_0.binlog"), records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(testsupport::messageOf(records[0]), L"through the pipeline 7 n w");
}

// The messages of a text log, in order.
std::vector<std::string> textMessages(const std::string& file) {
    std::vector<std::string> out;
    std::istringstream in(testsupport::readFile(file));
    // The message is whatever follows the last tab. A line with no tab is kept whole, because
    // rfind gives npos and npos + 1 wraps to 0.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.rfind('\t') + 1));
    return out;
}

std::vector<std::string> binaryMessages(const std::string& file) {
    std::vector<std::string> out;
    std::vector<testsupport::BinaryRecord> records;
    // A file that fails to parse yields this marker, so the comparison fails with a readable value
    // instead of an empty list.
    if (!testsupport::parseBinaryLog(testsupport::readFile(file), records)) return {"(not a binary log)"};
    for (const auto& r : records) out.push_back(platform::wideToUtf8(testsupport::messageOf(r)));
    return out;
}

// A process that ends in order loses nothing that was logged: the exit list closes the pipeline
// after the program's own process-wide objects, whose destructors still log.
TEST_F(ServiceTest, NothingLoggedIsLostWhenTheProcessEndsInOrder) {
    writeConfig(R"({"mode": "text|binary"})");
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.push_back("line " + std::to_string(i));
    expected.push_back("destroyed at exit");
    // The run is done twice, ended once by "return" and once by "exit". Each time, both files must
    // hold the 20 numbered lines followed by "destroyed at exit", in order. Emptying the folder
    // first means only that run's lines are compared.
    for (const char* end : {"return", "exit"}) {
        SCOPED_TRACE(end);
        for (const auto& name : names()) std::filesystem::remove(logs() + "/" + name);
        testsupport::ChildProcess probe({testsupport::binPath("logpipe_exit_probe"), "20", end});
        auto status = probe.wait(std::chrono::seconds(60));
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << probe.readAll();
        EXPECT_EQ(textMessages(logs() + "/Halvora_0.log"), expected);
        EXPECT_EQ(binaryMessages(logs() + "/Halvora_0.binlog"), expected);
    }
}

// While the pipeline runs, a buffered line reaches every file of the mode within the flush
// interval (shortened here), without anything else being logged.
TEST_F(ServiceTest, ABufferedLineReachesItsFilesWithinTheFlushInterval) {
    writeConfig(R"({"mode": "text|binary|quickbinary"})");
    // The flush interval is a static setting, so the end of the test restores kFlushInterval.
    // Failed EXPECTs do not stop the test before it gets there.
    LogProcessorService::setFlushIntervalForTests(std::chrono::milliseconds(20));
    auto holder = tavrin::InProcessLogger::startPipeline();
    LOG_INFO(L"seen while running");
    const std::vector<std::string> seen{"seen while running"};
    EXPECT_TRUE(eventually([&] { return textMessages(logs() + "/Halvora_0.log") == seen; }));
    EXPECT_TRUE(eventually([&] { return binaryMessages(logs() + "/Halvora_0.binlog") == seen; }));
    EXPECT_TRUE(eventually([&] {
        auto quick = binaryMessages(logs() + "/Halvora_quick_0.binlog");
        // The quick log is only searched for the line, not compared as a whole.
        return std::find(quick.begin(), quick.end(), seen[0]) != quick.end();
    }));
    holder.reset();
    tavrin::InProcessLogger::releasePipeline();
    LogProcessorService::setFlushIntervalForTests(LogProcessorService::kFlushInterval);
}

TEST_F(ServiceTest, AWriterThatLogsWhileWritingDoesNotDeadlock) {
    // A 1-byte size limit with one file lets 400 records of about 4 KB each force rotation, and
    // the read-only seed makes deleting the old file fail. The test passes only if every log call
    // returns and no "Failed to delete" message ends up in any binlog.
    writeConfig(R"({"maxFileSize": 1, "maxFileCount": 1})");
    seed("Halvora_0.binlog", "");
    ASSERT_EQ(::chmod((logs() + "/Halvora_0.binlog").c_str(), 0444), 0); // its deletion will fail
    auto holder = tavrin::InProcessLogger::startPipeline();
    const std::wstring big(2000, L'b');
    for (int i = 0; i < 400; ++i) LOG_INFO(L"%d %s", i, big);
    holder.reset();
    tavrin::InProcessLogger::releasePipeline();
    EXPECT_TRUE(exists("Halvora_1.binlog"));
    for (const auto& name : names()) {
        if (name.find(".binlog") == std::string::npos) continue;
        std::vector<testsupport::BinaryRecord> records;
        ASSERT_TRUE(testsupport::parseBinaryLog(testsupport::readFile(logs() + "/" + name), records)) << name;
        for (const auto& r : records)
            EXPECT_EQ(testsupport::messageOf(r).find(L"Failed to delete"), std::wstring::npos) << name;
    }
}

// Four threads log without pause while the pipeline is torn down and restarted five times. Every
// file left behind must parse as a binary log, and together they must hold at least one record.
TEST_F(ServiceTest, ConcurrentLoggingWhileThePipelineIsRebuilt) {
    std::atomic<bool> done{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> threads;
    auto holder = tavrin::InProcessLogger::startPipeline();
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            while (!done) {
                // calls counts attempts, incremented while each call's arguments are built. It
                // therefore measures how busy the threads are, not how many records were written.
                LOG_INFO(L"thread %d call %d %S", t, static_cast<int>(calls++), "x");
            }
        });
    // Each pipeline is replaced once the threads have logged through it for a while.
    auto whileTheyLog = [&] {
        const long before = calls.load();
        // Each switch waits until more than 100 further calls have been made through the current
        // pipeline.
        EXPECT_TRUE(eventually([&] { return calls.load() > before + 100; }));
    };
    for (int i = 0; i < 5; ++i) {
        whileTheyLog();
        holder.reset();
        holder = tavrin::InProcessLogger::startPipeline();
    }
    whileTheyLog();
    done = true;
    for (auto& th : threads) th.join();
    holder.reset();
    tavrin::InProcessLogger::releasePipeline();
    EXPECT_GT(calls.load(), 0);
    size_t records = 0;
    for (const auto& name : names()) {
        std::vector<testsupport::BinaryRecord> parsed;
        ASSERT_TRUE(testsupport::parseBinaryLog(testsupport::readFile(logs() + "/" + name), parsed)) << name;
        records += parsed.size();
    }
    EXPECT_GT(records, 0u);
}

} // namespace
