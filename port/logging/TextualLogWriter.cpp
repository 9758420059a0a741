/*
 * Turns decoded log records into single UTF-8 text lines and appends them through LogWriter's
 * buffer and rotation.
 */
#include "port/logging/TextualLogWriter.h"

#include <cstdio>

#include <windows.h>

#include "port/logging/LogMessage.h"
#include "port/strings/Strings.h"

namespace tavrin {

namespace {

void appendEscaped(std::string& out, const std::wstring& text) {
    std::string utf8 = utf16ToUtf8(text);
    for (char c : utf8) {
        switch (c) {
        // Escaping keeps each record on exactly one line and keeps the tab separators unambiguous.
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default: out.push_back(c);
        }
    }
}

} // namespace

TextualLogWriter::TextualLogWriter(std::wstring stemPath, const LogProcessorConfig* config)
    : LogWriter(std::move(stemPath), L".log", config) {}

std::string TextualLogWriter::formatLine(const SYSTEMTIME& time, uint32_t processId, uint32_t threadId,
                                         const std::wstring& file, uint32_t line, const std::wstring& level,
                                         const std::wstring& message) {
    char head[128];
    int n = std::snprintf(head, sizeof head, "%04u-%02u-%02uT%02u:%02u:%02u\t%u\t%u\t", time.wYear, time.wMonth,
                          time.wDay, time.wHour, time.wMinute, time.wSecond, processId, threadId);
    // A negative snprintf result leaves the head empty instead of building from a bad length.
    std::string out(head, n > 0 ? static_cast<size_t>(n) : 0);
    appendEscaped(out, file);
    out += '\t';
    out += std::to_string(line);
    out += '\t';
    appendEscaped(out, level);
    out += '\t';
    appendEscaped(out, message);
    // Cut at kMaxLineBytes - 1 = 1023 bytes; if byte 1023 is a continuation byte, cut moves back
    // to the sequence's lead byte, which is dropped with the rest, leaving room for the line feed.
    if (out.size() > kMaxLineBytes - 1) {
        size_t cut = kMaxLineBytes - 1;
        // Back up to the first byte of a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    out += '\n';
    return out;
}

void TextualLogWriter::write(etw::EtwEventRecord& record) {
    LogMessage message(record);
    std::string line = formatLine(message.time(), message.processId(), message.threadId(), message.file(),
                                  message.line(), message.levelName(), message.formatMessage());
    // Size is checked after the line is counted, so a rotation starts the next line in a fresh
    // file; the severe-level flush then reaches whichever file is current.
    writeBytes(line.data(), line.size());
    checkSize();
    flushIfSevere(message.level());
    // Logged last, after this writer's own work on the record is done.
    reportRotationFailure();
}

} // namespace tavrin
