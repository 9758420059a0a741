// A decoded log record: the payload of one delivered event split into its fields, with the
// message expanded from the raw arguments on request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "port/logging/EtwEvent.h"
#include "windows.h"

namespace tavrin {

class LogMessage {
public:
    // Splits the record's user data (file, line, message, arguments). A length that runs past the
    // end, or a walk that does not end exactly at the user data's length, throws
    // std::runtime_error "Invalid LogMessage".
    explicit LogMessage(const etw::EtwEventRecord& record);

    // The message unscrambled and expanded with the arguments. Conversions: %% %S %s %d %i %u %x %p
    // %f; width and precision are skipped; h and l are reported as "Deprecated field" (one line on
    // standard error) and other conversions as "Unknown field". Once the arguments run out the
    // rest of the text is copied unchanged.
    std::wstring formatMessage() const;
    // "FATAL", "ERROR", "WARN", "INFO", "TRACE"; empty for a level outside 1..5.
    std::wstring levelName() const;
    static std::wstring levelName(uint8_t level);

    DWORD processId() const { return processId_; }
    DWORD threadId() const { return threadId_; }
    uint8_t level() const { return level_; }
    // The record's time stamp in UTC.
    const SYSTEMTIME& time() const { return time_; }
    const std::wstring& file() const { return file_; }
    uint16_t line() const { return line_; }
    // The message's UTF-16LE bytes, still scrambled.
    const std::string& message() const { return message_; }
    // The unscrambled format text.
    std::wstring formatText() const;
    // Each argument's raw bytes, in payload order.
    const std::vector<std::string>& arguments() const { return arguments_; }

private:
    DWORD processId_ = 0;
    DWORD threadId_ = 0;
    uint8_t level_ = 0;
    SYSTEMTIME time_{};
    std::wstring file_;
    uint16_t line_ = 0;
    std::string message_;
    std::vector<std::string> arguments_;
};

} // namespace tavrin
