/*
 * Routes every log event of the process into an in-memory list for tests. The constructor installs
 * a Log over CapturingProvider, whose write builds an EVENT_RECORD from each event, decodes it
 * with tavrin::LogMessage into a LogLine and hands it to add. The destructor reinstalls whichever
 * Log was there before. Lines are kept under mutex_, and lines, find, count, clear and dump read
 * or reset them under that lock, while the optional callback runs before the lock is taken.
 */
#include "port/testsupport/LogCapture.h"

#include "port/documents/FormatConstants.h"
#include "port/logging/LogMessage.h"
#include "port/strings/Strings.h"

namespace testsupport {

namespace {

class CapturingProvider : public etw::IEtwProvider {
public:
    explicit CapturingProvider(LogCapture& sink) : sink_(sink) {}

    void write(const etw::EtwEvent& event) override {
        // record.UserData points into this local copy, so the copy has to outlive the decoding
        // below, which it does until write returns.
        std::vector<uint8_t> payload = event.payload();
        EVENT_RECORD record{};
        record.EventHeader.Size = tavrin::format::kRecordHeaderSize;
        record.EventHeader.Flags = tavrin::format::kRecordHeaderFlags;
        record.EventHeader.ThreadId = GetCurrentThreadId();
        record.EventHeader.ProcessId = GetCurrentProcessId();
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        record.EventHeader.TimeStamp.u.LowPart = now.dwLowDateTime;
        record.EventHeader.TimeStamp.u.HighPart = static_cast<LONG>(now.dwHighDateTime);
        record.EventHeader.ProviderId = tavrin::format::kLogProviderGuid;
        record.EventHeader.EventDescriptor = event.descriptor;
        record.BufferContext.Alignment = tavrin::format::kRecordAlignment;
        record.BufferContext.LoggerId = tavrin::format::kRecordLoggerId;
        record.UserDataLength = static_cast<USHORT>(payload.size());
        record.UserData = payload.data();

        etw::EtwEventRecord delivered{&record, event.descriptor};
        tavrin::LogMessage message(delivered);
        LogLine line;
        line.level = static_cast<tavrin::LogLevel>(message.level());
        line.levelName = message.levelName();
        line.file = utf16ToUtf8(message.file());
        line.line = message.line();
        line.format = message.formatText();
        line.text = message.formatMessage();
        line.arguments = message.arguments();
        line.payload.assign(payload.begin(), payload.end());
        line.threadId = message.threadId();
        sink_.add(std::move(line));
    }

private:
    LogCapture& sink_;
};

} // namespace

// With no callback, onLine_ stays empty and add skips it.
LogCapture::LogCapture() : LogCapture(nullptr) {}

LogCapture::LogCapture(std::function<void(const LogLine&)> onLine) : onLine_(std::move(onLine)) {
    // install hands back the Log it replaces, and keeping it in previous_ is what lets the
    // destructor put it back.
    previous_ = tavrin::Log::install(std::make_unique<tavrin::Log>(std::make_unique<CapturingProvider>(*this)));
}

LogCapture::~LogCapture() {
    // The capturing Log comes back here and is destroyed at the end of the body, before mutex_ and
    // lines_, because its provider still refers to this object.
    std::unique_ptr<tavrin::Log> mine = tavrin::Log::install(std::move(previous_));
}

void LogCapture::add(LogLine line) {
    // The callback sees the line before it is moved into lines_, and since the lock is not held
    // yet, it may call lines without deadlocking.
    if (onLine_) onLine_(line);
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<LogLine> LogCapture::find(tavrin::LogLevel level, std::wstring_view textPart, std::string_view file) const {
    std::vector<LogLine> found;
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty textPart matches every line, because find of an empty view returns 0, and an empty
    // file matches any file; for example Warn with L"thrown" keeps each Warn line whose text
    // contains "thrown".
    for (const auto& l : lines_)
        if (l.level == level && l.text.find(textPart) != std::wstring::npos && (file.empty() || l.file == file))
            found.push_back(l);
    return found;
}

size_t LogCapture::count(tavrin::LogLevel level, std::wstring_view textPart, std::string_view file) const {
    return find(level, textPart, file).size();
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::string LogCapture::dump() const {
    std::string out;
    // Works on the copy returned by lines, so the lock is not held while the text is built.
    for (const auto& l : lines())
        out += utf16ToUtf8(l.levelName) + " " + l.file + ":" + std::to_string(l.line) + " " + utf16ToUtf8(l.text) + "\n";
    return out;
}

} // namespace testsupport
