/*
 * Serialises each delivered event record as a marker, the raw 80-byte header, a little-endian
 * 16-bit payload length and the payload. appendRecord builds these bytes in a string. writeRecord
 * streams the same sequence through the base writer, then checks the size and flushes by level.
 */
#include "port/logging/BinaryLogWriter.h"

#include <cstring>

#include "port/documents/FormatConstants.h"

namespace tavrin {

namespace {
constexpr const uint8_t* kRecordMarker = format::kBinaryLogRecordMarker;
constexpr size_t kRecordMarkerSize = sizeof format::kBinaryLogRecordMarker;
}

BinaryLogWriter::BinaryLogWriter(std::wstring stemPath, const LogProcessorConfig* config)
    : LogWriter(std::move(stemPath), L".binlog", config) {}

void BinaryLogWriter::appendRecord(std::string& out, const EVENT_RECORD& record) {
    // The file layout depends on the header being exactly 80 bytes; a different layout fails to
    // compile instead of writing unreadable files.
    static_assert(sizeof(EVENT_HEADER) == 80);
    out.append(reinterpret_cast<const char*>(kRecordMarker), kRecordMarkerSize);
    out.append(reinterpret_cast<const char*>(&record.EventHeader), sizeof(EVENT_HEADER));
    const uint16_t length = record.UserDataLength;
    // The length is stored low byte first whatever the host order: 300 (0x012C) becomes 2C 01.
    const char lengthBytes[2] = {static_cast<char>(length & 0xFF), static_cast<char>(length >> 8)};
    out.append(lengthBytes, 2);
    if (length && record.UserData) out.append(static_cast<const char*>(record.UserData), length);
}

void BinaryLogWriter::writeRecord(const EVENT_RECORD& record) {
    const uint16_t length = record.UserDataLength;
    const unsigned char lengthBytes[2] = {static_cast<unsigned char>(length & 0xFF),
                                          static_cast<unsigned char>(length >> 8)};
    writeBytes(kRecordMarker, kRecordMarkerSize);
    writeBytes(&record.EventHeader, sizeof(EVENT_HEADER));
    writeBytes(lengthBytes, 2);
    if (length && record.UserData) writeBytes(record.UserData, length);
    // The size check follows the whole record, so whatever it triggers falls between records.
    checkSize();
    flushIfSevere(record.EventHeader.EventDescriptor.Level);
}

void BinaryLogWriter::write(etw::EtwEventRecord& record) {
    writeRecord(*record.record);
    reportRotationFailure();
}

} // namespace tavrin
