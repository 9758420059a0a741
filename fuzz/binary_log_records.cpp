// The binary log record decoder: the records of a ".binlog" file (marker A3 58 49 D3, the 80-byte
// event header, the u16 payload length, the payload) decoded by LogMessage and expanded into the
// text line the text log writes. An input is the file's bytes; the walk stops at the first bytes
// that are not a whole record.
//
// Checks: a payload either decodes or is refused with std::runtime_error; a decoded record expands
// and gives one escaped text line of at most the line limit; every whole record written again by
// the binary writer gives its bytes back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "port/documents/FormatConstants.h"
#include "port/logging/BinaryLogWriter.h"
#include "port/logging/LogMessage.h"
#include "port/logging/TextualLogWriter.h"
#include "support/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kMarker = sizeof tavrin::format::kBinaryLogRecordMarker;
    constexpr size_t kHead = kMarker + sizeof(EVENT_HEADER) + 2;
    size_t at = 0;
    while (size - at >= kHead && std::memcmp(data + at, tavrin::format::kBinaryLogRecordMarker, kMarker) == 0) {
        EVENT_RECORD record{};
        std::memcpy(&record.EventHeader, data + at + kMarker, sizeof(EVENT_HEADER));
        const size_t length = data[at + kHead - 2] | data[at + kHead - 1] << 8;
        if (size - at - kHead < length) break;
        // The payload in an allocation of its exact size, so that the address sanitizer sees any
        // read past it.
        std::vector<uint8_t> payload(data + at + kHead, data + at + kHead + length);
        record.UserData = payload.empty() ? nullptr : payload.data();
        record.UserDataLength = static_cast<USHORT>(length);

        std::string again;
        tavrin::BinaryLogWriter::appendRecord(again, record);
        FUZZ_CHECK(again.size() == kHead + length && std::memcmp(again.data(), data + at, again.size()) == 0);
        at += kHead + length;

        const etw::EtwEventRecord delivered{&record, record.EventHeader.EventDescriptor};
        try {
            const tavrin::LogMessage message(delivered);
            const std::string line = tavrin::TextualLogWriter::formatLine(
                message.time(), message.processId(), message.threadId(), message.file(), message.line(),
                message.levelName(), message.formatMessage());
            FUZZ_CHECK(!line.empty() && line.size() <= tavrin::TextualLogWriter::kMaxLineBytes);
            FUZZ_CHECK(line.find('\n') == line.size() - 1);
        } catch (const std::runtime_error& e) {
            FUZZ_CHECK(std::string(e.what()) == "Invalid LogMessage");
        }
    }
    return 0;
}
