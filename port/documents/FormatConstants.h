// Fixed values of the formats this product writes and reads: log records, binary log files,
// scrambled documents and the logger session. Every program that writes or reads one of these
// formats takes the value from here, so the agent, the control tool and the decoders agree.
// All of them are literals: other files may read them before main.
#pragma once

#include <cstddef>
#include <cstdint>

#include "windows.h"

namespace tavrin::format {

// --- Log records -------------------------------------------------------------------------------

// XOR key of the message text of a log record (byte i of the UTF-16LE message with byte i mod 10).
inline constexpr uint8_t kLogScrambleKey[10] = {0xE6, 0xFE, 0xE0, 0x59, 0xA8, 0xC6, 0x4E, 0xE1, 0xD7, 0x4A};

// Event descriptor fields shared by every log record (the level is the record's own).
inline constexpr USHORT kLogEventId = 1;
inline constexpr ULONGLONG kLogEventKeyword = 5;

// Every length field of a record and the delivered record's payload length are 16-bit.
inline constexpr size_t kMaxLogPayload = 65535;

// The exception record written before own code throws.
inline constexpr const wchar_t* kExceptionRecordFormat =
    L"Exception thrown; type = %S, what = %S, file = %S, line = %d";

// Provider id of the in-process log provider; the log processor accepts only records with it.
inline constexpr GUID kLogProviderGuid = {0xf187cfad, 0xaf09, 0x4fcd, {0xa2, 0x91, 0x91, 0xe1, 0x77, 0x1f, 0xa4, 0x7e}};
// Provider id of the control tool's (write-only, inert) trace provider.
inline constexpr GUID kToolProviderGuid = {0x8634f774, 0xb267, 0x4a22, {0xba, 0x82, 0x06, 0x54, 0xec, 0xe0, 0x52, 0x6f}};

// The logger session that a Log flushes when it is destroyed.
inline constexpr const wchar_t* kLoggerSessionName = L"TavrinLogger";
inline constexpr GUID kLoggerSessionGuid = {0x637ce6db, 0x46c0, 0x4ac0, {0x8e, 0x45, 0x4f, 0x40, 0xf3, 0xb4, 0x05, 0x5e}};

// The EVENT_RECORD that the in-process session delivers.
inline constexpr USHORT kRecordHeaderSize = 104;
inline constexpr USHORT kRecordHeaderFlags = 0x20; // EVENT_HEADER_FLAG_32_BIT_HEADER
inline constexpr UCHAR kRecordAlignment = 8;
inline constexpr USHORT kRecordLoggerId = 0x539;

// --- Binary log files --------------------------------------------------------------------------

// Start of every record of a ".binlog" file: marker, 80-byte EVENT_HEADER, u16 length, payload.
inline constexpr uint8_t kBinaryLogRecordMarker[4] = {0xA3, 0x58, 0x49, 0xD3};

// --- Persistent JSON documents -----------------------------------------------------------------

// A scrambled document starts with this marker (never FF FE) ...
inline constexpr uint8_t kDocumentScrambleMarker[4] = {0xAC, 0x81, 0x8C, 0xA3};
// ... and its UTF-16LE text is XORed byte by byte with this key (byte i with byte i mod 11).
inline constexpr uint8_t kDocumentScrambleKey[11] = {0x94, 0x8E, 0xDF, 0xDE, 0xF1, 0xB3,
                                                     0xC8, 0x57, 0x94, 0x8F, 0xFA};

} // namespace tavrin::format
