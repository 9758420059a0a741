#include <gtest/gtest.h>

#include "port/strings/Strings.h"
#include "port/testsupport/LogCapture.h"

TEST(Strings, ToLowerChangesOnlyAsciiLetters) {
    EXPECT_EQ(toLower(L"ABC xyz [\u00C9]"), L"abc xyz [\u00C9]");
    EXPECT_EQ(toLower(L""), L"");
}

TEST(Strings, Utf8RoundTrips) {
    const std::wstring samples[] = {
        L"", L"plain", std::wstring(L"a\0b\0", 4), L"\u00e9\u4e2d\u6587", L"pair \U0001F600 \U00010348 end",
    };
    for (const auto& s : samples) EXPECT_EQ(utf8ToUtf16(utf16ToUtf8(s)), s);
    EXPECT_EQ(utf16ToUtf8(L"\U0001F600"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf16ToUtf8(std::wstring(L"x\0y", 3)), std::string("x\0y", 3));
    // Malformed input is replaced, never an error.
    EXPECT_EQ(utf8ToUtf16("a\xFF" "b"), L"a\uFFFDb");
    EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98"), L"\uFFFD");
    EXPECT_EQ(utf8ToUtf16(std::string("\0\xC0", 2)), std::wstring(L"\0\uFFFD", 2));
}

TEST(Strings, EqualsIgnoreCaseAscii) {
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        bool want;
    } cases[] = {
        {L"ABC", L"abc", true},  {L"[", L"{", false},         {L"abc", L"abcd", false},
        {L"", L"", true},        {L"@", L"`", false},         {L"\u00C9", L"\u00E9", false},
        {L"Z", L"z", true},      {L"a1", L"A1", true},        {L"1", L"\x11", false},
    };
    for (const auto& c : cases) EXPECT_EQ(equalsIgnoreCaseAscii(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(Strings, Base64DecodeIsStrict) {
    struct Case {
        const wchar_t* text;
        std::string want;
    } cases[] = {
        {L"", ""},
        {L"TWFu", "Man"},
        {L"TWE=", "Ma"},
        {L"TQ==", "M"},
        {L"TWE", "Ma"},                       // padding left out
        {L"TQ", "M"},
        {L" TW\r\nFu\tTQ = = \n", "ManM"},   // white space anywhere
        {L"AP8A/w+/", std::string("\x00\xFF\x00\xFF\x0F\xBF", 6)},
        {L"TWFu!", ""},                       // outside the alphabet
        {L"TW-u", ""},
        {L"TQ=", ""},                         // padding that does not complete the group
        {L"TWFu=", ""},
        {L"TQ===", ""},
        {L"TQ==TWFu", ""},                    // data after padding
        {L"T", ""},                           // one character cannot hold a byte
        {L"TWFuT", ""},
        {L"T\u00e9Fu", ""},
    };
    for (const auto& c : cases) {
        auto got = base64Decode(c.text);
        EXPECT_EQ(std::string(got.begin(), got.end()), c.want) << utf16ToUtf8(c.text);
    }
}

TEST(Strings, HexDecode) {
    struct Case {
        std::string text;
        std::vector<uint8_t> want;
    } cases[] = {
        {"", {}},
        {"abc", {0x0a, 0xbc}},
        {"00ff10", {0x00, 0xff, 0x10}},
        {"DeadBEEF", {0xde, 0xad, 0xbe, 0xef}},
        {"7", {0x07}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexDecode(c.text), c.want) << c.text;
        EXPECT_EQ(hexDecode(utf8ToUtf16(c.text)), c.want) << c.text;
    }
    testsupport::LogCapture capture;
    for (const char* bad : {"0g", "g", "12 4", "\xC3\xA9"}) {
        try {
            hexDecode(std::string(bad));
            ADD_FAILURE() << bad;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Invalid hex char");
        }
    }
    EXPECT_THROW(hexDecode(std::wstring(L"x1")), std::logic_error);
    EXPECT_EQ(capture.count(tavrin::LogLevel::Warn, L"type = std::logic_error, what = Invalid hex char, file = Utilities",
                            "Utilities"),
              5u)
        << capture.dump();
    EXPECT_EQ(hexCharValue('F'), 15);
    EXPECT_EQ(hexCharValue('0'), 0);
}

TEST(Strings, HexEncodeRoundTripsThroughHexDecode) {
    EXPECT_EQ(hexEncode(std::vector<uint8_t>{0x00, 0x0f, 0xa9, 0xff}), L"000fa9ff");
    EXPECT_EQ(hexEncode(std::vector<uint8_t>{}), L"");
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    const std::wstring text = hexEncode(all);
    EXPECT_EQ(text.size(), 512u);
    EXPECT_EQ(hexDecode(text), all);
}

TEST(Strings, Utf16leBytes) {
    struct Case {
        std::wstring text;
        std::string bytes;
    } cases[] = {
        {L"", ""},
        {L"Ab", std::string("A\0b\0", 4)},
        {L"\u00e9\u4e2d", std::string("\xE9\x00\x2D\x4E", 4)},
        {L"\U0001F600", std::string("\x3D\xD8\x00\xDE", 4)},            // a surrogate pair
        {std::wstring(1, static_cast<wchar_t>(0xDC00)), std::string("\x00\xDC", 2)}, // a lone surrogate stays
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toUtf16le(c.text), c.bytes) << utf16ToUtf8(c.text);
        EXPECT_EQ(utf16leSize(c.text), c.bytes.size());
        EXPECT_EQ(fromUtf16le(c.bytes.data(), c.bytes.size()), c.text) << utf16ToUtf8(c.text);
    }
    // Beyond U+10FFFF is no character: it is written as U+FFFD.
    EXPECT_EQ(toUtf16le(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xFD\xFF");
    // A pair cut short keeps its first unit; an odd final byte is not read.
    EXPECT_EQ(fromUtf16le("\x3D\xD8" "A", 3), std::wstring(1, static_cast<wchar_t>(0xD83D)));
    // Text that leaves as characters gets U+FFFD for each lone surrogate, and keeps the rest.
    struct Lone {
        std::string bytes;
        std::wstring text;
    } lone[] = {
        {std::string("A\0\x3D\xD8" "B\0", 6), L"A\uFFFDB"},          // a high surrogate before a letter
        {std::string("\x00\xDC" "A\0", 4), L"\uFFFDA"},               // a low surrogate first
        {std::string("A\0\x3D\xD8", 4), L"A\uFFFD"},                 // a pair cut off at the end
        {std::string("\x00\xDE\x3D\xD8", 4), L"\uFFFD\uFFFD"},       // a pair in the wrong order
        {std::string("\x3D\xD8\x3D\xD8\x00\xDE", 6), L"\uFFFD\U0001F600"}, // a high one, then a pair
    };
    for (const auto& c : lone)
        EXPECT_EQ(fromUtf16le(c.bytes.data(), c.bytes.size(), LoneSurrogates::Replace), c.text) << utf16ToUtf8(c.text);
    std::string buffer(4, '\x55');
    writeUtf16le(L"\U00010348", buffer.data());
    EXPECT_EQ(buffer, std::string("\x00\xD8\x48\xDF", 4));
}
