/*
 * Tests the plain binary, timed binary and text log writers against a scratch drive-C root whose
 * logs folder is created fresh for each test. Each test builds a writer on the stem
 * C:\logs\Halvora and feeds it records through a RecordSource whose callback calls write. It then
 * reads the files back with the test-support parsers to check file naming, index choice, rotation
 * by count, size and timer, immediate flushing of severe levels and text line layout. A LogCapture
 * collects the writers' own diagnostics, so several tests also check which warnings or errors were
 * logged.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <windows.h>

#include "port/logging/BinaryLogWriter.h"
#include "port/documents/FormatConstants.h"
#include "port/logging/LogProcessorConfig.h"
#include "platform/testsupport/Eventually.h"
#include "platform/testsupport/TestRoot.h"
#include "port/logging/TextualLogWriter.h"
#include "port/logging/TimedBinaryLogWriter.h"
#include "port/testsupport/LogpipeFolder.h"
#include "port/testsupport/LogpipeRecords.h"
#include "port/testsupport/LogpipeTestDoc.h"
#include "port/testsupport/LogCapture.h"
#include "host/text.h"

namespace {

using testsupport::RecordSource;
using tavrin::LogLevel;

// Fixture shared by the writer tests. The stem is a Windows path, but the files it names land in
// logs() on the host. A writer on C:\logs\Halvora therefore reports paths such as
// C:\logs\Halvora_0.binlog, while the test finds that file as Halvora_0.binlog in logs().
struct WriterTest : ::testing::Test {
    testsupport::TestRoot root;
    testsupport::LogCapture log;
    std::unique_ptr<tavrin::LogProcessorConfig> config;
    const std::wstring stem = L"C:\\logs\\Halvora";

    std::string logs() const { return root.driveC() + "/logs"; }
    // The config folder is pointed at the scratch root before LogProcessorConfig is constructed.
    // This keeps every test's config and files inside its own root.
    void SetUp() override {
        ASSERT_TRUE(testsupport::useConfigFolder(root.driveC()));
        // mkdir returns 0 only if the folder did not exist yet, so each test starts with an empty
        // logs folder.
        ASSERT_EQ(::mkdir(logs().c_str(), 0755), 0);
        config = std::make_unique<tavrin::LogProcessorConfig>();
        log.clear();
    }
    testsupport::LogFolder folder() const { return {logs()}; }
    void touch(const std::string& name, const std::string& content = "x") { folder().put(name, content); }
    bool exists(const std::string& name) const { return folder().exists(name); }
    std::vector<std::string> names() const { return folder().names(); }
    void clearFolder() { folder().clear(); }
};

// For example, binlog(10) gives "Halvora_10.binlog".
std::string binlog(int n) { return "Halvora_" + std::to_string(n) + ".binlog"; }

// Each case lists the files present beforehand and the count limit. It also gives the file the
// writer must open on construction, the file one rotate creates, and the files that rotation
// deletes. "numeric order" shows indices compare as numbers: 10 beats 2, so 10 is reopened and 11
// is created. "full" deletes only the oldest index 0. With five files and a limit of 2, one
// rotation still deletes just one file. Every "stray names" entry fails the name pattern or the
// index range, so the writer starts at 0.
TEST_F(WriterTest, FileIndexTable) {
    struct Case {
        const char* name;
        std::vector<std::string> existing;
        uint32_t maxFileCount;
        std::string current;
        std::string created;
        std::vector<std::string> gone;
    } cases[] = {
        {"empty folder", {}, 8, binlog(0), binlog(1), {}},
        {"numeric order", {binlog(2), binlog(10)}, 8, binlog(10), binlog(11), {}},
        {"full", {binlog(0), binlog(1), binlog(2), binlog(3), binlog(4), binlog(5), binlog(6), binlog(7)}, 8,
         binlog(7), binlog(8), {binlog(0)}},
        {"lowered count deletes one per rotation", {binlog(0), binlog(1), binlog(2), binlog(3), binlog(4)}, 2,
         binlog(4), binlog(5), {binlog(0)}},
        {"stray names",
         {"Halvora_x.binlog", "Halvora_99999999999.binlog", "Halvora_quick_3.binlog", "Halvora_5.log",
          "Halvora.binlog", "Other_9.binlog", "Halvora_4.binlog.bak", "Halvora_7.BINLOG", "Halvora_"},
         8, binlog(0), binlog(1), {}},
    };
    for (const auto& c : cases) {
        // The same folder serves every case, so the previous case's files must go first.
        clearFolder();
        for (const auto& n : c.existing) touch(n);
        config->maxFileCount = c.maxFileCount;
        {
            tavrin::BinaryLogWriter writer(stem, config.get());
            EXPECT_EQ(writer.currentPath(), L"C:\\logs\\" + platform::utf8ToWide(c.current)) << c.name;
            writer.rotate();
            EXPECT_TRUE(exists(c.created)) << c.name;
            EXPECT_EQ(writer.currentPath(), L"C:\\logs\\" + platform::utf8ToWide(c.created)) << c.name;
        }
        // Expected listing is existing plus current plus created, minus the deleted files. It is
        // then sorted and deduplicated, because current usually already exists. For "empty folder"
        // this gives {Halvora_0, Halvora_1}.
        std::vector<std::string> expected = c.existing;
        expected.push_back(c.current);
        expected.push_back(c.created);
        for (const auto& g : c.gone) expected.erase(std::remove(expected.begin(), expected.end(), g), expected.end());
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        EXPECT_EQ(names(), expected) << c.name;
    }
    // Rotation and stray names across all cases must not produce a single error line.
    EXPECT_EQ(log.count(LogLevel::Error), 0u) << log.dump();
}

// The index is read from the digits after the last underscore, and characters after those digits
// are ignored, as "12abc" gives 12. A name with no digits throws invalid_argument, and 99999999999
// is too large for the index, so it throws out_of_range. Exactly two of these calls also warn that
// the path does not match this writer's stem.
TEST_F(WriterTest, ParseFileIndex) {
    tavrin::BinaryLogWriter writer(stem, config.get());
    EXPECT_EQ(writer.parseFileIndex(L"C:\\logs\\Halvora_3.binlog"), 3);
    EXPECT_EQ(writer.parseFileIndex(L"Halvora_quick_12.binlog"), 12);
    EXPECT_EQ(writer.parseFileIndex(L"Halvora_12abc.binlog"), 12);
    EXPECT_THROW(writer.parseFileIndex(L"Halvora.binlog"), std::invalid_argument);
    EXPECT_THROW(writer.parseFileIndex(L"Halvora_x.binlog"), std::invalid_argument);
    EXPECT_THROW(writer.parseFileIndex(L"Halvora_99999999999.binlog"), std::out_of_range);
    EXPECT_EQ(log.count(LogLevel::Warn, L"Given path doesn't match this logger's parameters"), 2u);
}

// The timed writer uses the prefix Halvora_quick_ and the plain one Halvora_, and each lists only
// its own indices. The quick writer reopens its highest index, 3.
TEST_F(WriterTest, QuickAndPlainWritersKeepApart) {
    touch("Halvora_quick_3.binlog");
    touch("Halvora_5.binlog");
    tavrin::BinaryLogWriter plain(stem, config.get());
    tavrin::TimedBinaryLogWriter quick(stem, config.get());
    EXPECT_EQ(plain.listFileIndices(), std::vector<uint32_t>{5});
    EXPECT_EQ(quick.listFileIndices(), std::vector<uint32_t>{3});
    EXPECT_EQ(quick.currentPath(), L"C:\\logs\\Halvora_quick_3.binlog");
}

// Fifty Warn records mix %d, a narrow %S and a wide %s of growing length, then one Info record has
// no arguments. The writer is destroyed at the end of the block, so the file is complete before it
// is parsed.
TEST_F(WriterTest, BinaryRecordsParseBack) {
    {
        tavrin::BinaryLogWriter writer(stem, config.get());
        RecordSource source([&](etw::EtwEventRecord& r) { writer.write(r); });
        for (int i = 0; i < 50; ++i)
            source.log(LogLevel::Warn, "Writer", 40 + i, L"n=%d s=%S w=%s", i, "narrow", std::wstring(i, L'w'));
        source.log(LogLevel::Info, "Writer", 1, L"");
    }
    std::vector<testsupport::BinaryRecord> records;
    ASSERT_TRUE(testsupport::parseBinaryLog(testsupport::readFile(logs() + "/" + binlog(0)), records));
    ASSERT_EQ(records.size(), 51u);
    const ULONG tid = static_cast<ULONG>(::syscall(SYS_gettid));
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(testsupport::messageOf(records[i]),
                  L"n=" + std::to_wstring(i) + L" s=narrow w=" + std::wstring(i, L'w'));
        // Warn is written as level 3. Size and Flags are the same for every record, whatever the
        // message length.
        EXPECT_EQ(records[i].header.EventDescriptor.Level, 3);
        EXPECT_EQ(records[i].header.ThreadId, tid);
        EXPECT_EQ(records[i].header.ProcessId, static_cast<ULONG>(::getpid()));
        EXPECT_EQ(records[i].header.Size, 104);
        EXPECT_EQ(records[i].header.Flags, 0x20);
        EXPECT_TRUE(records[i].header.ProviderId == tavrin::format::kLogProviderGuid);
    }
    // A call without arguments: file, line and an empty message only.
    EXPECT_EQ(records[50].payload.size(), 2u + 6 + 2 + 2);
}

// The test treats maxFileSize = 1 as a limit of 1048576 bytes. Each record carries a 4000-byte
// wide argument. The loop stops at the first rotation, and the cap of 1000 records (about 4 MB)
// keeps it from running forever.
TEST_F(WriterTest, SizeRotation) {
    config->maxFileSize = 1;
    const std::wstring big(2000, L'z'); // 4000 bytes of argument
    {
        tavrin::BinaryLogWriter writer(stem, config.get());
        RecordSource source([&](etw::EtwEventRecord& r) { writer.write(r); });
        int written = 0;
        while (writer.currentIndex() == 0 && written < 1000) {
            source.log(LogLevel::Info, "Writer", 1, L"%s", big);
            ++written;
        }
        ASSERT_EQ(writer.currentIndex(), 1u);
    }
    std::string first = testsupport::readFile(logs() + "/" + binlog(0));
    std::vector<testsupport::BinaryRecord> records;
    ASSERT_TRUE(testsupport::parseBinaryLog(first, records));
    // Size of the last record in the first file: 86 bytes of fixed framing plus its payload.
    const size_t last = 86 + records.back().payload.size();
    // The file exceeds the limit, but without its last record it would not. So the record that
    // crosses the limit is finished in the old file, and rotation happens only after that.
    EXPECT_GT(first.size(), 1048576u);
    EXPECT_LE(first.size() - last, 1048576u); // the file ends with the record that crossed the limit
    EXPECT_TRUE(exists(binlog(1)));

    // Without "rotate" nothing rotates on size.
    clearFolder();
    // About 1.2 MB is written here, over the limit, yet with rotate off the index stays at 0.
    config->rotate = false;
    tavrin::BinaryLogWriter writer(stem, config.get());
    RecordSource source([&](etw::EtwEventRecord& r) { writer.write(r); });
    for (int i = 0; i < 300; ++i) source.log(LogLevel::Info, "Writer", 1, L"%s", big);
    EXPECT_EQ(writer.currentIndex(), 0u);
}

// With maxFileCount 1, the rotation to index 1 must delete Halvora_0, and that deletion is
// refused. The error is logged once with the Windows path and the code (5) under the LogWriter
// file name. The index still advances, and both files remain.
TEST_F(WriterTest, FailedDeletionIsLoggedAndRotationGoesOn) {
    touch(binlog(0));
    ASSERT_EQ(::chmod((logs() + "/" + binlog(0)).c_str(), 0444), 0); // read-only: deletion refused
    config->maxFileCount = 1;
    tavrin::BinaryLogWriter writer(stem, config.get());
    writer.rotate();
    EXPECT_EQ(writer.currentIndex(), 1u);
    EXPECT_TRUE(exists(binlog(0)));
    EXPECT_TRUE(exists(binlog(1)));
    EXPECT_EQ(log.count(LogLevel::Error, L"Failed to delete old log file C:\\logs\\Halvora_0.binlog (5)", "LogWriter"),
              1u)
        << log.dump();
}

// The first line must split on tabs into seven fields: the timestamp (19 characters with 'T' at
// position 10), pid, thread id, file, line, level name and message. In the message, tab, CR and LF
// are escaped as backslash sequences, and %% formats as a single %.
TEST_F(WriterTest, TextLines) {
    {
        tavrin::TextualLogWriter writer(stem, config.get());
        RecordSource source([&](etw::EtwEventRecord& r) { writer.write(r); });
        source.log(LogLevel::Error, "Text", 77, L"a\tb\r\nc %% %d", -5);
        // 1100 copies of é take 2200 bytes in UTF-8, more than one line may hold, so this line
        // must be cut.
        source.log(LogLevel::Trace, "Text", 1, L"%s", std::wstring(1100, L'\u00e9'));
    }
    std::string text = testsupport::readFile(logs() + "/Halvora_0.log");
    size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string first = text.substr(0, nl);
    std::vector<std::string> fields;
    size_t at = 0;
    for (size_t tab; (tab = first.find('\t', at)) != std::string::npos; at = tab + 1)
        fields.push_back(first.substr(at, tab - at));
    fields.push_back(first.substr(at));
    ASSERT_EQ(fields.size(), 7u) << first;
    EXPECT_EQ(fields[0].size(), 19u);
    EXPECT_EQ(fields[0][10], 'T');
    EXPECT_EQ(fields[1], std::to_string(::getpid()));
    EXPECT_EQ(fields[2], std::to_string(::syscall(SYS_gettid)));
    EXPECT_EQ(fields[3], "Text");
    EXPECT_EQ(fields[4], "77");
    EXPECT_EQ(fields[5], "ERROR");
    EXPECT_EQ(fields[6], "a\\tb\\r\\nc % -5");

    // The second line is cut at a character boundary and still ends with its line feed.
    std::string second = text.substr(nl + 1);
    EXPECT_LE(second.size(), tavrin::TextualLogWriter::kMaxLineBytes);
    EXPECT_EQ(second.back(), '\n');
    // The message is everything after the last tab. Its line feed is popped so that only UTF-8
    // text remains.
    std::string tail = second.substr(second.rfind('\t') + 1);
    tail.pop_back();
    // Every é is two bytes, so an even length and an unchanged UTF-8 round trip show that no
    // sequence was split.
    EXPECT_EQ(tail.size() % 2, 0u);
    EXPECT_EQ(platform::wideToUtf8(platform::utf8ToWide(tail)), tail);
}

// The lines that come before a crash or a failed exit must be on disk when their call returns: the
// process may end right after it, without destroying the writer.
TEST_F(WriterTest, SevereRecordsReachTheFileAtOnce) {
    // Each case makes its writer through a factory, so the same steps run against the binary and
    // the text formats.
    struct Case {
        const char* name;
        std::string file;
        std::function<std::unique_ptr<tavrin::ILogWriter>()> make;
    } cases[] = {
        {"binary", binlog(0), [&] { return std::make_unique<tavrin::BinaryLogWriter>(stem, config.get()); }},
        {"text", "Halvora_0.log", [&] { return std::make_unique<tavrin::TextualLogWriter>(stem, config.get()); }},
    };
    const std::pair<LogLevel, bool> levels[] = {
        {LogLevel::Info, false}, {LogLevel::Error, true}, {LogLevel::Trace, false}, {LogLevel::Fatal, true}};
    for (const auto& c : cases) {
        clearFolder();
        auto writer = c.make();
        RecordSource source([&](etw::EtwEventRecord& r) { writer->write(r); });
        size_t onDisk = 0;
        // Only the Error and Fatal calls must grow the file before the next call. Info and Trace
        // may stay buffered, yet onDisk is updated after every call.
        for (const auto& [level, severe] : levels) {
            source.log(level, "Crash", 1, L"before the end %d", 1);
            size_t now = testsupport::readFile(logs() + "/" + c.file).size();
            if (severe) {
                EXPECT_GT(now, onDisk) << c.name << " " << static_cast<int>(level);
            }
            onDisk = now;
        }
        // Everything up to the last severe record is on disk.
        if (c.file == binlog(0)) {
            std::vector<testsupport::BinaryRecord> records;
            ASSERT_TRUE(testsupport::parseBinaryLog(testsupport::readFile(logs() + "/" + c.file), records));
            EXPECT_EQ(records.size(), 4u);
        } else {
            std::string text = testsupport::readFile(logs() + "/" + c.file);
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
        }
    }
}

// SYSTEMTIME field order is year, month, day of week, day, hour, minute, second, milliseconds. The
// day of week and the 999 milliseconds do not appear in the output. The tab in the file name is
// escaped like the one in the message.
TEST(TextLine, Format) {
    SYSTEMTIME t{2024, 2, 4, 29, 3, 4, 5, 999};
    EXPECT_EQ(tavrin::TextualLogWriter::formatLine(t, 12, 34, L"F\tx", 5, L"WARN", L"m\n"),
              "2024-02-29T03:04:05\t12\t34\tF\\tx\t5\tWARN\tm\\n\n");
    // A message of 2000 characters is cut to a 1024-byte line, and the line feed is kept.
    std::string longLine = tavrin::TextualLogWriter::formatLine(t, 1, 2, L"F", 3, L"INFO", std::wstring(2000, L'a'));
    EXPECT_EQ(longLine.size(), 1024u);
    EXPECT_EQ(longLine.back(), '\n');
}

// rotate = false turns off only size rotation. The timer alone must create quick_1 with no writes
// at all.
TEST_F(WriterTest, TimedWriterRotatesWithoutWrites) {
    config->rotationInterval = 0; // at least one second
    config->rotate = false;
    tavrin::TimedBinaryLogWriter writer(stem, config.get());
    EXPECT_TRUE(exists("Halvora_quick_0.binlog")); // (its timer may already be rotating: no unlocked reads)
    EXPECT_TRUE(testsupport::eventually([&] { return exists("Halvora_quick_1.binlog"); }));
}

// A timer that fails to stop is reported with the failure's text, converted to a wide argument of
// "%s"; a failure that is no std::exception gets a line of its own.
TEST_F(WriterTest, ATimerThatFailsToStopIsLoggedWithItsText) {
    // A runtime_error exercises the std::exception path, and the int 42 exercises the "raw
    // exception" path.
    tavrin::TimedBinaryLogWriter::logStopFailure(std::make_exception_ptr(std::runtime_error("timer stuck")));
    tavrin::TimedBinaryLogWriter::logStopFailure(std::make_exception_ptr(42));
    auto lines = log.find(LogLevel::Error);
    ASSERT_EQ(lines.size(), 2u) << log.dump();
    // The capture keeps the format apart from the rendered text. This shows the exception text
    // goes in as a %s argument, not into the format.
    EXPECT_EQ(lines[0].format, L"Exception in tavrin::TimedBinaryLogWriter::~TimedBinaryLogWriter: %s");
    EXPECT_EQ(lines[0].text, L"Exception in tavrin::TimedBinaryLogWriter::~TimedBinaryLogWriter: timer stuck");
    EXPECT_EQ(lines[1].text, L"Raw exception in tavrin::TimedBinaryLogWriter::~TimedBinaryLogWriter!");
}

// The timer rotates the quick log on its own, then again while logging threads write: every record
// lands whole in one of its files.
TEST_F(WriterTest, ConcurrentWritesAndTimedRotation) {
    // rotationInterval 0 makes the timer rotate about every second.
    config->rotationInterval = 0; // at least one second
    std::atomic<long> written{0};
    std::atomic<bool> done{false};
    auto waitForFile = [&](const std::string& name) { return testsupport::eventually([&] { return exists(name); }); };
    {
        tavrin::TimedBinaryLogWriter writer(stem, config.get());
        RecordSource source([&](etw::EtwEventRecord& r) { writer.write(r); });
        // The test waits for the first timer rotation before the threads start. The second
        // rotation then happens while both threads are writing.
        EXPECT_TRUE(waitForFile("Halvora_quick_1.binlog"));
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                while (!done) {
                    source.log(LogLevel::Info, "Quick", 1, L"thread %d", t);
                    ++written;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        EXPECT_TRUE(waitForFile("Halvora_quick_2.binlog"));
        // The threads go on writing for 50 ms after the second rotation, then stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done = true;
        for (auto& th : threads) th.join();
    }
    long records = 0;
    // parseBinaryLog fails on a partial record, and every file in the folder is parsed. A torn or
    // lost record at a rotation would fail the parse or break the total.
    for (const auto& name : names()) {
        std::vector<testsupport::BinaryRecord> parsed;
        ASSERT_TRUE(testsupport::parseBinaryLog(testsupport::readFile(logs() + "/" + name), parsed)) << name;
        records += static_cast<long>(parsed.size());
    }
    EXPECT_GT(written.load(), 0);
    EXPECT_EQ(records, written.load());
}

} // namespace
