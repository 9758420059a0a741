/*
 * Checks the time helpers on fixed cases. It covers SYSTEMTIME and FILETIME values as ISO 8601 UTC
 * text with milliseconds, and the split of a FILETIME count into 32-bit halves and back. It also
 * covers Unix seconds turned into SYSTEMTIME, and YYYYMMDD dates turned into text, with an empty
 * string for an invalid date.
 */
#include <gtest/gtest.h>

#include "port/system/TimeUtilities.h"
#include "port/errors/Win32Error.h"
#include "port/testsupport/LogCapture.h"

TEST(TimeUtilities, ToIso8601) {
    // Fields in SYSTEMTIME order: year 2016, month 2, day of week 1, day 29, then 13:05:09 and 7
    // ms.
    SYSTEMTIME leap{2016, 2, 1, 29, 13, 5, 9, 7};
    EXPECT_EQ(toIso8601(leap), L"2016-02-29T13:05:09.007+00:00");
    // 29 characters: 10 for the date, the 'T', 12 for the time and 6 for the offset; the
    // year-30828 case below has 30.
    EXPECT_EQ(toIso8601(leap).size(), 29u);
    struct Case {
        ULONGLONG fileTime;
        const wchar_t* text;
    } cases[] = {
        {0, L"1601-01-01T00:00:00.000+00:00"},
        {unixEpochAsFileTime() - 1, L"1969-12-31T23:59:59.999+00:00"},
        {125911584000000000ull, L"2000-01-01T00:00:00.000+00:00"},
        {0x7FFFFFFFFFFFFFFFull, L"30828-09-14T02:48:05.477+00:00"},
    };
    // The tick just before the Unix epoch shows .999, so the 100 ns remainder below a millisecond
    // is dropped, not rounded up.
    for (auto& c : cases) EXPECT_EQ(toIso8601(makeFileTime(c.fileTime)), c.text) << c.fileTime;

    testsupport::LogCapture log;
    try {
        // With the top bit set, the count is beyond the largest case above, and the conversion
        // throws.
        toIso8601(makeFileTime(0x8000000000000000ull));
        ADD_FAILURE() << "no exception";
    } catch (const win32::Win32Error& e) {
        EXPECT_EQ(e.code().value(), ERROR_INVALID_PARAMETER);
    }
    // The throw is logged once as a warning under the TimeUtilities tag.
    EXPECT_EQ(log.count(tavrin::LogLevel::Warn, L"Exception thrown", "TimeUtilities"), 1u) << log.dump();
    EXPECT_EQ(nowIso8601().size(), 29u);
}

TEST(TimeUtilities, FileTimeValues) {
    EXPECT_EQ(unixEpochAsFileTime(), 116444736000000000ull); // 1970-01-01 in 100 ns units since 1601
    // The values put bits only in the low half, only in the high half, in both halves, or in all
    // 64.
    for (uint64_t v : {0ull, 1ull, 0xFFFFFFFFull, 0x100000000ull, 0x01D5F3A2B4C6D8E0ull, ~0ull}) {
        FILETIME ft = makeFileTime(v);
        EXPECT_EQ(ft.dwLowDateTime, static_cast<DWORD>(v));
        EXPECT_EQ(ft.dwHighDateTime, static_cast<DWORD>(v >> 32));
        EXPECT_EQ(fileTimeValue(ft), v);
    }
}

TEST(TimeUtilities, UnixTimeToSystemTimeTakes64BitSeconds) {
    struct Case {
        int64_t seconds;
        const wchar_t* text;
    } cases[] = {
        {0, L"1970-01-01T00:00:00.000+00:00"},
        {-1, L"1969-12-31T23:59:59.000+00:00"},
        {951782400, L"2000-02-29T00:00:00.000+00:00"},
        {2147483647, L"2038-01-19T03:14:07.000+00:00"},
        {2147483648ll, L"2038-01-19T03:14:08.000+00:00"}, // past the 32-bit end
        {253402300799ll, L"9999-12-31T23:59:59.000+00:00"},
        {-11644473600ll, L"1601-01-01T00:00:00.000+00:00"},
    };
    for (auto& c : cases) EXPECT_EQ(toIso8601(unixTimeToSystemTime(c.seconds)), c.text) << c.seconds;
    // -11644473600 is the FILETIME origin, the epoch's count divided by 10^7; one second earlier
    // throws, as do both int64 extremes.
    for (int64_t bad : std::initializer_list<int64_t>{-11644473601ll, INT64_MAX, INT64_MIN}) {
        EXPECT_THROW(unixTimeToSystemTime(bad), win32::Win32Error) << bad;
    }
}

TEST(TimeUtilities, DateToIso8601) {
    struct Case {
        const wchar_t* date;
        const wchar_t* text;
    } cases[] = {
        {L"20160229", L"2016-02-29T00:00:00.000+00:00"},
        {L"20000229", L"2000-02-29T00:00:00.000+00:00"},
        {L"19860101", L"1986-01-01T00:00:00.000+00:00"},
        {L"20150229", L""}, {L"19000229", L""}, {L"19851231", L""}, {L"20161301", L""}, {L"20160100", L""},
        {L"20160431", L""}, {L"2016022", L""},  {L"2016022A", L""}, {L"00000000", L""}, {L"-2016022", L""},
        {L"201602290", L""}, {L"", L""},
    };
    // 19851231 is rejected while 19860101 passes; 1900 is no leap year while 2000 is; wrong
    // lengths, letters, a sign and empty input all give empty text.
    for (auto& c : cases) EXPECT_EQ(dateToIso8601(c.date), c.text) << c.date;
}
