// Test equipment: captures every log line of the process while it lives.
//
//   testsupport::LogCapture log;
//   ... code under test ...
//   EXPECT_EQ(log.count(tavrin::LogLevel::Warn, L"Exception thrown", "PersistentJson"), 1u);
//
// It installs a Log whose provider turns each event into a delivered record (as the in-process
// session does) and decodes it with tavrin::LogMessage; the previous Log is put back at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "port/logging/Log.h"

namespace testsupport {

struct LogLine {
    tavrin::LogLevel level{};
    std::wstring levelName;    // "WARN"
    std::string file;          // source file base name, "PersistentJson"
    unsigned line = 0;
    std::wstring format;       // the unscrambled format text
    std::wstring text;         // the expanded message
    std::vector<std::string> arguments; // raw argument bytes
    std::string payload;       // the record's user data as delivered
    DWORD threadId = 0;
};

class LogCapture {
public:
    LogCapture();
    // Also hands each line to onLine as it arrives (on the logging thread, outside the capture's
    // lock): for programs that must show their log before they end abruptly.
    explicit LogCapture(std::function<void(const LogLine&)> onLine);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Lines of the level whose expanded text contains textPart and, when file is given, whose
    // file is exactly file.
    std::vector<LogLine> find(tavrin::LogLevel level, std::wstring_view textPart = {}, std::string_view file = {}) const;
    size_t count(tavrin::LogLevel level, std::wstring_view textPart = {}, std::string_view file = {}) const;
    void clear();
    // Every line as "LEVEL file:line text", one per line (for failure messages).
    std::string dump() const;

    // Called by the capturing provider.
    void add(LogLine line);

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
    std::function<void(const LogLine&)> onLine_;
    std::unique_ptr<tavrin::Log> previous_;
};

} // namespace testsupport
