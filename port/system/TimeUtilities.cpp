/*
 * Converts between SYSTEMTIME, FILETIME and Unix seconds, and formats UTC times as fixed-width ISO
 * 8601 text. Every formatter ends in toIso8601(SYSTEMTIME). The Unix epoch is computed once as a
 * FILETIME count, and unixTimeToSystemTime offsets by it.
 */
#include "port/system/TimeUtilities.h"

#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"

namespace {

void appendNumber(std::wstring& out, unsigned value, int width) {
    std::wstring digits = std::to_wstring(value);
    // Zeros pad the number on the left up to the width, while a longer number is kept whole: 7 at
    // width 3 gives 007, and 12345 at width 4 stays 12345.
    if (static_cast<int>(digits.size()) < width) out.append(static_cast<size_t>(width) - digits.size(), L'0');
    out += digits;
}

// The leading decimal number of a text, as StrToIntW reads it (an optional minus sign, then digits).
long leadingNumber(const std::wstring& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == L'-') {
        negative = true;
        ++i;
    }
    long value = 0;
    while (i < text.size() && text[i] >= L'0' && text[i] <= L'9' && value < 100000000) value = value * 10 + (text[i++] - L'0');
    return negative ? -value : value;
}

unsigned daysIn(unsigned year, unsigned month) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

} // namespace

std::wstring toIso8601(const SYSTEMTIME& t) {
    const struct {
        WORD value;
        int digits;
        const wchar_t* after;
    } fields[] = {
        {t.wYear, 4, L"-"},  {t.wMonth, 2, L"-"},  {t.wDay, 2, L"T"},           {t.wHour, 2, L":"},
        {t.wMinute, 2, L":"}, {t.wSecond, 2, L"."}, {t.wMilliseconds, 3, L"+00:00"},
    };
    std::wstring s;
    // The result has 29 characters: 23 for the date and time plus 6 for +00:00.
    s.reserve(29);
    for (const auto& f : fields) {
        appendNumber(s, f.value, f.digits);
        s += f.after;
    }
    return s;
}

uint64_t fileTimeValue(const FILETIME& time) {
    ULARGE_INTEGER value{};
    value.LowPart = time.dwLowDateTime;
    value.HighPart = time.dwHighDateTime;
    return value.QuadPart;
}

FILETIME makeFileTime(uint64_t value) {
    ULARGE_INTEGER v{};
    v.QuadPart = value;
    return FILETIME{v.LowPart, v.HighPart};
}

uint64_t unixEpochAsFileTime() {
    static const uint64_t epoch = [] {
        SYSTEMTIME start{};
        start.wYear = 1970;
        start.wMonth = 1;
        start.wDay = 1;
        FILETIME time{};
        // The result is the constant 116444736000000000, the 100 ns count from 1601 to 1970.
        SystemTimeToFileTime(&start, &time);
        return fileTimeValue(time);
    }();
    return epoch;
}

std::wstring toIso8601(const FILETIME& time) {
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&time, &st)) THROW_LOGGED(win32::Win32Error, GetLastError(), L"Win32 Error");
    return toIso8601(st);
}

std::wstring nowIso8601() {
    SYSTEMTIME st{};
    GetSystemTime(&st);
    return toIso8601(st);
}

SYSTEMTIME unixTimeToSystemTime(int64_t seconds) {
    constexpr int64_t kTicksPerSecond = 10000000;
    // Zero seconds gives kEpoch itself, 1970-01-01, and -1 gives one second earlier.
    const auto kEpoch = static_cast<int64_t>(unixEpochAsFileTime());
    // Outside 1601 .. the largest FILETIME the multiplication would overflow or wrap.
    if (seconds < -kEpoch / kTicksPerSecond || seconds > (INT64_MAX - kEpoch) / kTicksPerSecond)
        THROW_LOGGED(win32::Win32Error, static_cast<DWORD>(ERROR_INVALID_PARAMETER), L"Win32 Error");
    // For example, 86400 seconds gives kEpoch + 864000000000, which is 1970-01-02 00:00:00.
    FILETIME ft = makeFileTime(static_cast<uint64_t>(seconds * kTicksPerSecond + kEpoch));
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&ft, &st)) THROW_LOGGED(win32::Win32Error, GetLastError(), L"Win32 Error");
    return st;
}

std::wstring dateToIso8601(const std::wstring& date) {
    // The length must be exactly eight, but the digits are read only up to the first non-digit, so
    // "2020-1-1" yields 2020 and is refused below.
    if (date.size() != 8) return {};
    long n = leadingNumber(date);
    // This rejects a negative text and one with no leading digits.
    if (n <= 0) return {};
    unsigned day = static_cast<unsigned>(n % 100), month = static_cast<unsigned>((n / 100) % 100),
             year = static_cast<unsigned>(n / 10000);
    // The month checks run before daysIn, because its table only covers months 1 to 12.
    if (year <= 1985 || month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return {};
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    // The time fields stay zero, so the result is midnight, as in 2024-02-29T00:00:00.000+00:00.
    return toIso8601(st);
}
