// Text log files (".log"): one tab-separated line per event, decoded and expanded:
// time (UTC, seconds), process id, thread id, source file, line, level name, message.
#pragma once

#include <string>

#include "port/logging/LogWriter.h"

namespace tavrin {

class TextualLogWriter : public LogWriter {
public:
    static constexpr size_t kMaxLineBytes = 1024;

    TextualLogWriter(std::wstring stemPath, const LogProcessorConfig* config);
    // Throws std::runtime_error "Invalid LogMessage" for a record that does not decode.
    void write(etw::EtwEventRecord& record) override;

    // One line in UTF-8, at most kMaxLineBytes bytes with its line feed: CR, LF and TAB in the file
    // name and the message are written as \r, \n and \t; a longer line is cut at a character boundary.
    static std::string formatLine(const SYSTEMTIME& time, uint32_t processId, uint32_t threadId,
                                  const std::wstring& file, uint32_t line, const std::wstring& level,
                                  const std::wstring& message);
};

} // namespace tavrin
