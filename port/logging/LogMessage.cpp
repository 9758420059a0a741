/*
 * Decodes one delivered log event back into its parts and expands its message. The constructor
 * walks the user data with Reader, a bounds-checked cursor that throws through invalid() on any
 * overrun, and keeps the file, the line, the still-scrambled message and each argument's raw
 * bytes. formatMessage later unscrambles the text through formatText and walks it once, taking
 * arguments front to back as conversions appear. The helper functions turn an argument's bytes
 * into text by their size, so an argument of an unexpected size expands to empty text rather than
 * throwing.
 */
#include "port/logging/LogMessage.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <sstream>
#include <stdexcept>

#include "port/logging/Log.h"
#include "port/strings/Strings.h"

namespace tavrin {

namespace {

[[noreturn]] void invalid() { throw std::runtime_error("Invalid LogMessage"); }

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool atEnd() const { return pos_ == size_; }
    uint16_t u16() {
        const uint8_t* p = take(2);
        // Little-endian: the bytes 0x34 0x12 give 0x1234.
        return static_cast<uint16_t>(p[0] | (p[1] << 8));
    }
    std::string bytes(size_t n) {
        const uint8_t* p = take(n);
        return std::string(reinterpret_cast<const char*>(p), n);
    }

private:
    const uint8_t* take(size_t n) {
        // Compared against the space left rather than pos_ + n, so a huge n cannot wrap around;
        // with 3 bytes left, take(4) throws.
        if (n > size_ - pos_) invalid();
        const uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

template <typename T>
T readAs(const std::string& bytes) {
    // Callers choose T by the argument's size, so the copy reads exactly the bytes held.
    T v{};
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
}

std::wstring signedText(const std::string& a) {
    // An argument of any size other than 1, 2, 4 or 8 bytes expands to nothing.
    switch (a.size()) {
    case 1: return std::to_wstring(readAs<int8_t>(a));
    case 2: return std::to_wstring(readAs<int16_t>(a));
    case 4: return std::to_wstring(readAs<int32_t>(a));
    case 8: return std::to_wstring(readAs<int64_t>(a));
    default: return {};
    }
}

bool unsignedValue(const std::string& a, uint64_t& v) {
    switch (a.size()) {
    case 1: v = readAs<uint8_t>(a); return true;
    case 2: v = readAs<uint16_t>(a); return true;
    case 4: v = readAs<uint32_t>(a); return true;
    case 8: v = readAs<uint64_t>(a); return true;
    default: return false;
    }
}

std::wstring unsignedText(const std::string& a) {
    uint64_t v = 0;
    return unsignedValue(a, v) ? std::to_wstring(v) : std::wstring();
}

// Lowercase hex without prefix or padding: a 4-byte 255 becomes "ff". %p also comes here, for the
// 8 bytes a pointer is packed into.
std::wstring hexText(const std::string& a) {
    uint64_t v = 0;
    if (!unsignedValue(a, v)) return {};
    std::wostringstream out;
    out << std::hex << std::nouppercase << v;
    return out.str();
}

// %f as C prints it: fixed notation with six decimals ("0.000007", "1.500000", "-inf", "nan"); a
// float argument is widened to double first, as a variadic call would.
std::wstring floatText(const std::string& a) {
    double value = 0;
    if (a.size() == 4)
        value = readAs<float>(a);
    else if (a.size() == 8)
        value = readAs<double>(a);
    else
        return {};
    char text[400]; // the longest double in fixed notation has 309 integer digits
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    return std::wstring(text, result.ptr);
}

} // namespace

LogMessage::LogMessage(const etw::EtwEventRecord& record) {
    const EVENT_RECORD* r = record.record;
    if (!r) invalid();
    if (r->UserDataLength > 0 && !r->UserData) invalid();
    processId_ = r->EventHeader.ProcessId;
    threadId_ = r->EventHeader.ThreadId;
    level_ = record.descriptor.Level;
    // The 64-bit stamp is split into FILETIME's halves; a stamp that cannot be converted gives 1
    // January 1601, the FILETIME epoch.
    FILETIME stamp{r->EventHeader.TimeStamp.u.LowPart, static_cast<DWORD>(r->EventHeader.TimeStamp.u.HighPart)};
    if (!FileTimeToSystemTime(&stamp, &time_)) time_ = SYSTEMTIME{1601, 1, 1, 1, 0, 0, 0, 0};

    // Payload layout: u16 file length, the file's UTF-8 bytes, u16 line, u16 message length, the
    // message bytes, then u16 length plus bytes for each argument.
    Reader in(static_cast<const uint8_t*>(r->UserData), r->UserDataLength);
    const uint16_t fileLength = in.u16();
    file_ = utf8ToUtf16(in.bytes(fileLength));
    line_ = in.u16();
    const uint16_t messageLength = in.u16();
    message_ = in.bytes(messageLength);
    // Arguments run to the very end; a trailing length whose bytes are missing throws through
    // take.
    while (!in.atEnd()) {
        const uint16_t argumentLength = in.u16();
        arguments_.push_back(in.bytes(argumentLength));
    }
}

std::wstring LogMessage::levelName(uint8_t level) {
    static const wchar_t* const kNames[] = {L"FATAL", L"ERROR", L"WARN", L"INFO", L"TRACE"};
    return level >= 1 && level <= 5 ? kNames[level - 1] : L"";
}

std::wstring LogMessage::levelName() const { return levelName(level_); }

std::wstring LogMessage::formatText() const {
    std::string plain(message_);
    // Scrambling twice restores the bytes, so scrambling the copy unscrambles it while message_
    // stays scrambled.
    scrambleLogText(plain.data(), plain.size());
    return fromUtf16le(plain.data(), plain.size());
}

std::wstring LogMessage::formatMessage() const {
    const std::wstring format = formatText();
    // Pointers in a deque let each conversion take the next argument from the front without
    // copying its bytes.
    std::deque<const std::string*> args;
    for (const auto& a : arguments_) args.push_back(&a);

    auto report = [&](const char* what, wchar_t c) {
        std::string line = std::string(what) + ": " + utf16ToUtf8(std::wstring(1, c)) + " in " + utf16ToUtf8(file_) +
                           ":" + std::to_string(line_) + "\n";
        std::fputs(line.c_str(), stderr);
    };

    std::wstring out;
    out.reserve(format.size() + 32);
    bool inField = false;
    for (wchar_t c : format) {
        // With no arguments left even '%' is copied as it stands: "100%% done" with no arguments
        // stays "100%% done".
        if (args.empty()) {
            out.push_back(c);
            continue;
        }
        if (!inField) {
            if (c == L'%')
                inField = true;
            else
                out.push_back(c);
            continue;
        }
        // Digits and dots are dropped while the field stays open, so "%5.2f" expands like "%f".
        if ((c >= L'0' && c <= L'9') || c == L'.') continue; // width and precision
        switch (c) {
        case L'%': out.push_back(L'%'); break;
        case L'S': out += utf8ToUtf16(*args.front()); args.pop_front(); break;
        case L's': out += fromUtf16le(args.front()->data(), args.front()->size()); args.pop_front(); break;
        case L'd':
        case L'i': out += signedText(*args.front()); args.pop_front(); break;
        case L'u': out += unsignedText(*args.front()); args.pop_front(); break;
        case L'x':
        case L'p': out += hexText(*args.front()); args.pop_front(); break;
        case L'f': out += floatText(*args.front()); args.pop_front(); break;
        case L'h':
        // Continuing skips the reset below, so "%ld" reports the l and then expands the d with the
        // next argument.
        case L'l': report("Deprecated field", c); continue; // stays in the field
        // An unknown conversion is reported, drops its character, closes the field and takes no
        // argument.
        default: report("Unknown field", c); break;
        }
        inField = false;
    }
    return out;
}

} // namespace tavrin
