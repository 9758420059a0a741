// Test equipment of the log writers: makes delivered records the way the agent does (a Log over
// the in-process provider and session) and hands them to a sink.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "port/logging/InProcessEtwProvider.h"
#include "port/logging/InProcessEtwSessionProcessor.h"
#include "port/logging/Log.h"
#include "port/logging/LogMessage.h"

namespace testsupport {

class RecordSource {
public:
    explicit RecordSource(std::function<void(etw::EtwEventRecord&)> sink)
        : processor_(std::make_shared<tavrin::InProcessEtwSessionProcessor>(nullptr, std::move(sink))),
          log_(std::make_unique<tavrin::Log>(std::make_unique<tavrin::InProcessEtwProvider>(processor_.get()))) {
        processor_->enableProvider(nullptr);
    }
    ~RecordSource() { log_.reset(); }

    template <typename... A>
    void log(tavrin::LogLevel level, const char* file, unsigned line, const wchar_t* format, const A&... args) {
        log_->log(level, file, line, format, args...);
    }

    tavrin::InProcessEtwSessionProcessor& processor() { return *processor_; }

private:
    std::shared_ptr<tavrin::InProcessEtwSessionProcessor> processor_;
    std::unique_ptr<tavrin::Log> log_;
};

// One record of a ".binlog" file.
struct BinaryRecord {
    EVENT_HEADER header;
    std::string payload;
};

// Splits a ".binlog" file's bytes into records; false when the bytes are not whole records.
inline bool parseBinaryLog(const std::string& bytes, std::vector<BinaryRecord>& out) {
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 86) return false;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        if (p[0] != 0xA3 || p[1] != 0x58 || p[2] != 0x49 || p[3] != 0xD3) return false;
        BinaryRecord r;
        std::memcpy(&r.header, p + 4, sizeof(EVENT_HEADER));
        size_t length = p[84] | (p[85] << 8);
        if (bytes.size() - at - 86 < length) return false;
        r.payload.assign(bytes.data() + at + 86, length);
        out.push_back(std::move(r));
        at += 86 + length;
    }
    return true;
}

// The decoded message of a parsed record.
inline std::wstring messageOf(const BinaryRecord& r) {
    EVENT_RECORD record{};
    record.EventHeader = r.header;
    record.UserData = const_cast<char*>(r.payload.data());
    record.UserDataLength = static_cast<USHORT>(r.payload.size());
    etw::EtwEventRecord delivered{&record, r.header.EventDescriptor};
    return tavrin::LogMessage(delivered).formatMessage();
}

} // namespace testsupport
