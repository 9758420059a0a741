/*
 * Tests LogMessage, which decodes a delivered record's user data into file, line, format text and
 * raw arguments, then expands the format printf-style. payloadOf builds that user data in order.
 * It holds a 16-bit length and the UTF-8 file name, a 16-bit line, and a 16-bit length with the
 * scrambled UTF-16LE format. Each argument follows as a 16-bit length and its bytes. Record wraps
 * the payload in an EVENT_RECORD with a fixed process id, thread id and time, so each decoded
 * field can be checked.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "port/logging/Log.h"
#include "port/logging/LogMessage.h"
#include "port/strings/Strings.h"
#include "host/text.h"

using tavrin::LogMessage;

namespace {

template <typename T>
std::string raw(T v) {
    // Copies the value's bytes in host order. The argument's length then tells LogMessage its
    // width: raw<int8_t> gives 1 byte and raw<int64_t> gives 8.
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

std::string u16(const std::wstring& s) { return platform::wideToUtf16le(s); }

std::string payloadOf(const std::string& file, uint16_t line, const std::wstring& format,
                      const std::vector<std::string>& args) {
    std::string message = u16(format);
    // Scrambling works in place on the encoded format, so the stored length is the plain text's
    // length. message() returns these scrambled bytes, while formatText() returns the plain
    // format.
    tavrin::scrambleLogText(message.data(), message.size());
    std::string p = raw<uint16_t>(static_cast<uint16_t>(file.size())) + file + raw<uint16_t>(line) +
                    raw<uint16_t>(static_cast<uint16_t>(message.size())) + message;
    for (const auto& a : args) p += raw<uint16_t>(static_cast<uint16_t>(a.size())) + a;
    return p;
}

// A delivered record over the given user data.
struct Record {
    // record.UserData points into data and event.record points at record, both members of this
    // object. A Record must therefore stay where it was built, because a copy would still point at
    // the original.
    explicit Record(std::string payload, UCHAR level = 3) : data(std::move(payload)) {
        record.EventHeader.ProcessId = 4321;
        record.EventHeader.ThreadId = 99;
        // 2021-03-04 05:06:07.890 UTC
        record.EventHeader.TimeStamp.QuadPart = 132593079678900000LL;
        record.UserData = data.data();
        record.UserDataLength = static_cast<USHORT>(data.size());
        event.record = &record;
        event.descriptor.Level = level;
    }
    std::string data;
    EVENT_RECORD record{};
    etw::EtwEventRecord event{};
};

std::wstring expand(const std::wstring& format, const std::vector<std::string>& args) {
    Record r(payloadOf("File", 12, format, args));
    return LogMessage(r.event).formatMessage();
}

} // namespace

TEST(LogMessage, DecodesTheRecordFields) {
    Record r(payloadOf("Pers\xC3\xA9stent", 777, L"a %d", {raw<int32_t>(1)}), 4);
    LogMessage m(r.event);
    EXPECT_EQ(m.processId(), 4321u);
    EXPECT_EQ(m.threadId(), 99u);
    EXPECT_EQ(m.level(), 4);
    EXPECT_EQ(m.levelName(), L"INFO");
    // The file name is stored as UTF-8 and comes back as wide text.
    EXPECT_EQ(m.file(), L"Pers\u00e9stent");
    EXPECT_EQ(m.line(), 777);
    EXPECT_EQ(m.formatText(), L"a %d");
    EXPECT_NE(m.message(), u16(L"a %d")) << "kept scrambled";
    ASSERT_EQ(m.arguments().size(), 1u);
    const SYSTEMTIME& t = m.time();
    EXPECT_EQ(t.wYear, 2021);
    EXPECT_EQ(t.wMonth, 3);
    EXPECT_EQ(t.wDay, 4);
    EXPECT_EQ(t.wDayOfWeek, 4); // a Thursday
    EXPECT_EQ(t.wHour, 5);
    EXPECT_EQ(t.wMinute, 6);
    EXPECT_EQ(t.wSecond, 7);
    EXPECT_EQ(t.wMilliseconds, 890);
}

TEST(LogMessage, LevelNames) {
    const wchar_t* names[] = {L"", L"FATAL", L"ERROR", L"WARN", L"INFO", L"TRACE", L""};
    // Levels 1 to 5 name FATAL through TRACE. Levels 0 and 6 give an empty name.
    for (int level = 0; level <= 6; ++level) EXPECT_EQ(LogMessage::levelName(static_cast<uint8_t>(level)), names[level]);
}

// The argument's length picks the integer width: %u on a 1-byte -1 gives 255, and on an 8-byte -1
// it gives 18446744073709551615. %x and %p print lowercase hex with no prefix, and flags, width
// and precision are ignored. %S takes UTF-8 bytes and %s takes UTF-16LE bytes. %% becomes % only
// while arguments remain; once they run out, or if there are none, the rest of the format is
// copied unchanged. An argument whose length fits no conversion is consumed and prints nothing.
TEST(LogMessage, ExpansionTable) {
    struct Case {
        const wchar_t* format;
        std::vector<std::string> args;
        const wchar_t* want;
    } cases[] = {
        {L"%d", {raw<int8_t>(-1)}, L"-1"},
        {L"%d", {raw<int16_t>(-2)}, L"-2"},
        {L"%i", {raw<int32_t>(-3)}, L"-3"},
        {L"%i", {raw<int64_t>(-4000000000LL)}, L"-4000000000"},
        {L"%u", {raw<int8_t>(-1)}, L"255"},
        {L"%u", {raw<int16_t>(-1)}, L"65535"},
        {L"%u", {raw<int32_t>(-1)}, L"4294967295"},
        {L"%u", {raw<int64_t>(-1)}, L"18446744073709551615"},
        {L"%x", {raw<uint8_t>(255)}, L"ff"},
        {L"%x", {raw<uint32_t>(0xDEADBEEF)}, L"deadbeef"},
        {L"%p", {raw<uint64_t>(0x7FFE12345678ULL)}, L"7ffe12345678"},
        {L"%p", {raw<uint32_t>(0x1000)}, L"1000"},
        // %f as C prints it: fixed notation, six decimals (precision digits are ignored).
        {L"%f", {raw<float>(2.5f)}, L"2.500000"},
        {L"%f", {raw<double>(3.14159265)}, L"3.141593"},
        {L"%5.2f", {raw<double>(1.0 / 3)}, L"0.333333"},
        {L"%f", {raw<double>(6.67572e-06)}, L"0.000007"},
        {L"%f", {raw<double>(-0.0000004)}, L"-0.000000"},
        {L"%f", {raw<double>(1e20)}, L"100000000000000000000.000000"},
        {L"%f", {raw<double>(std::numeric_limits<double>::infinity())}, L"inf"},
        {L"%f", {raw<double>(std::numeric_limits<double>::quiet_NaN())}, L"nan"},
        {L"[%08x]", {raw<uint32_t>(0xAB)}, L"[ab]"},
        {L"%S", {"na\xC3\xAFve"}, L"na\u00efve"},
        {L"%s", {u16(L"w\U0001F600")}, L"w\U0001F600"},
        {L"100%% %d", {raw<int32_t>(5)}, L"100% 5"},
        {L"%ld", {raw<int32_t>(6)}, L"6"},
        {L"%hu", {raw<uint16_t>(7)}, L"7"},
        {L"%q%d", {raw<int32_t>(8)}, L"8"},          // unknown conversion: no output, no argument
        {L"%d %d", {raw<int32_t>(9)}, L"9 %d"},       // arguments exhausted
        {L"%d and %%", {raw<int32_t>(1)}, L"1 and %%"},
        {L"%d|%d", {std::string("abc"), raw<int32_t>(2)}, L"|2"}, // unusable length: consumed, nothing printed
        {L"%f", {raw<int16_t>(1)}, L""},
        {L"50% done %d", {}, L"50% done %d"},         // no arguments: printed unchanged
        {L"%d%", {raw<int32_t>(4)}, L"4%"},
        {L"", {}, L""},
        {L"x %s y", {std::string()}, L"x  y"},
    };
    // Unknown conversions, and the l and h modifiers, are reported on stderr with the record's
    // file and line. The modifiers still expand normally.
    testing::internal::CaptureStderr();
    for (const auto& c : cases) EXPECT_EQ(expand(c.format, c.args), c.want) << testing::PrintToString(std::wstring(c.format));
    std::string reports = testing::internal::GetCapturedStderr();
    EXPECT_NE(reports.find("Deprecated field: l in File:12\n"), std::string::npos) << reports;
    EXPECT_NE(reports.find("Deprecated field: h in File:12\n"), std::string::npos) << reports;
    EXPECT_NE(reports.find("Unknown field: q in File:12\n"), std::string::npos) << reports;
}

// The payload must be consumed exactly. A byte left over, a length reaching past the end, or a
// missing field makes the constructor throw runtime_error "Invalid LogMessage". A payload with no
// arguments is complete.
TEST(LogMessage, RefusesPayloadsThatDoNotEndExactly) {
    const std::string good = payloadOf("F", 1, L"%d %S", {raw<int32_t>(1), "ab"});
    struct Case {
        const char* name;
        std::string payload;
    } cases[] = {
        {"one byte short", good.substr(0, good.size() - 1)},
        {"one byte long", good + "x"},
        {"length past end", good + raw<uint16_t>(9) + "abc"},
        {"empty", std::string()},
        {"file past end", raw<uint16_t>(50) + "F"},
        {"no message length", raw<uint16_t>(1) + "F" + raw<uint16_t>(1)},
    };
    for (const auto& c : cases) {
        Record r(c.payload);
        try {
            LogMessage m(r.event);
            ADD_FAILURE() << c.name;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid LogMessage") << c.name;
        }
    }
    Record ok(good);
    EXPECT_EQ(LogMessage(ok.event).formatMessage(), L"1 ab");
    Record bare(payloadOf("F", 1, L"no args", {}));
    EXPECT_EQ(LogMessage(bare.event).formatMessage(), L"no args");
}
