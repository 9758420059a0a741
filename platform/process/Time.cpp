// System time, FILETIME and SYSTEMTIME conversions, local time, tick counts.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "core/HostFiles.h"
#include "win/process.h"
#include "host/text.h"
#include "host/process.h"

namespace platform {

namespace {

// Converts between host clocks and Windows time forms. A file time counts 100-nanosecond ticks
// since 1601-01-01 UTC; the helpers map it to and from Unix timespecs, and to and from SYSTEMTIME
// calendar fields through day counts since 1970. The Win32-style calls read CLOCK_REALTIME for
// wall time and apply the host's UTC offset from localtime_r for local forms. Tick and performance
// counts come from CLOCK_BOOTTIME and CLOCK_MONOTONIC. Boot time comes from a /proc stat file and
// is cached once only for the real /proc.
constexpr ULONGLONG kTicksPerSecond = kFileTimeTicksPerSecond;
constexpr ULONGLONG kTicksPerDay = kTicksPerSecond * 86400ull;
// Whole days between the two epochs; the assert makes sure day-based arithmetic from either epoch
// lines up exactly.
constexpr int64_t kDaysFrom1601To1970 = static_cast<int64_t>(kUnixEpochAsFileTime / kTicksPerDay);
static_assert(kUnixEpochAsFileTime % kTicksPerDay == 0, "1970-01-01 starts a day");

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day ends a year; for 1970-01-01, y becomes 1969,
    // era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Floors the division for negative years, so each era spans exactly 400 years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // The inverse of daysFromCivil: adding 719468 makes day 0 fall on 0000-03-01, the start of a
    // March-based era.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12; valueFromSystemTime checks the month before it calls this.
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

SYSTEMTIME systemTimeFromValue(ULONGLONG v) {
    // v is a file time; whole days select the date, and the remainder inside the day gives the
    // clock fields.
    ULONGLONG days = v / kTicksPerDay;
    ULONGLONG rest = v % kTicksPerDay;
    int64_t y;
    unsigned m, d;
    civilFromDays(static_cast<int64_t>(days) - kDaysFrom1601To1970, y, m, d);
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    st.wDayOfWeek = static_cast<WORD>((days + 1) % 7); // 1601-01-01 was a Monday
    st.wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
    rest %= 3600 * kTicksPerSecond;
    st.wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond));
    rest %= 60 * kTicksPerSecond;
    st.wSecond = static_cast<WORD>(rest / kTicksPerSecond);
    rest %= kTicksPerSecond;
    // 10000 ticks make a millisecond, and anything finer is dropped.
    st.wMilliseconds = static_cast<WORD>(rest / 10000);
    return st;
}

bool valueFromSystemTime(const SYSTEMTIME& st, ULONGLONG& v) {
    // The month is checked before daysInMonth indexes its table, so a day of 29 February is only
    // accepted in leap years; wDayOfWeek is not read.
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > daysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
        st.wMilliseconds > 999)
        return false;
    int64_t days = daysFromCivil(st.wYear, st.wMonth, st.wDay) + kDaysFrom1601To1970;
    v = static_cast<ULONGLONG>(days) * kTicksPerDay +
        ((static_cast<ULONGLONG>(st.wHour) * 60 + st.wMinute) * 60 + st.wSecond) * kTicksPerSecond +
        static_cast<ULONGLONG>(st.wMilliseconds) * 10000;
    return true;
}

// Seconds east of UTC in the host's time zone at the given Unix time.
long utcOffsetAt(time_t t) {
    struct tm tmv {};
    // localtime_r applies the host zone, including daylight saving, in effect at t.
    localtime_r(&t, &tmv);
    return tmv.tm_gmtoff;
}

int64_t unixSecondsOf(ULONGLONG fileTime) {
    // Each file time is truncated to whole seconds before the subtraction, and times before 1970
    // give negative counts.
    return static_cast<int64_t>(fileTime / kTicksPerSecond) - static_cast<int64_t>(kUnixEpochAsFileTime / kTicksPerSecond);
}

ULONGLONG clockMs(clockid_t id) {
    struct timespec ts {};
    clock_gettime(id, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000ull + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000ull;
}

} // namespace

ULONGLONG fileTimeFromTimespec(const struct timespec& time) {
    const int64_t value = static_cast<int64_t>(time.tv_sec) * static_cast<int64_t>(kTicksPerSecond) +
                          time.tv_nsec / 100 + static_cast<int64_t>(kUnixEpochAsFileTime);
    // Times before 1601 clamp to 0, because a file time cannot be negative.
    return value < 0 ? 0 : static_cast<ULONGLONG>(value);
}

struct timespec timespecFromFileTime(ULONGLONG value) {
    const int64_t sinceUnix = static_cast<int64_t>(value) - static_cast<int64_t>(kUnixEpochAsFileTime);
    const auto perSecond = static_cast<int64_t>(kTicksPerSecond);
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(sinceUnix / perSecond);
    ts.tv_nsec = static_cast<long>((sinceUnix % perSecond) * 100);
    // Division truncates toward zero, so a negative remainder borrows a second; one tick before
    // 1970 gives sec 0 and nsec -100, which becomes sec -1 and nsec 999999900.
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        ts.tv_sec -= 1;
    }
    return ts;
}

ULONGLONG currentFileTime() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return fileTimeFromTimespec(ts);
}

namespace {
// btime of a /proc tree's stat file: whole seconds, the same value for every process of the machine,
// so creation times computed from it agree between processes.
ULONGLONG readBootFileTime(const std::string& statFile) {
    std::ifstream in(statFile);
    std::string word;
    while (in >> word) {
        if (word == "btime") {
            unsigned long long s = 0;
            in >> s;
            // btime counts seconds since the Unix epoch; this shifts it to the 1601 epoch.
            return s * kTicksPerSecond + kUnixEpochAsFileTime;
        }
    }
    // Without a btime line, boot time is now minus whole seconds of uptime, recomputed on each
    // call.
    struct timespec up {};
    clock_gettime(CLOCK_BOOTTIME, &up);
    return currentFileTime() - static_cast<ULONGLONG>(up.tv_sec) * kTicksPerSecond;
}
} // namespace

ULONGLONG bootFileTime() {
    // A non-real /proc tree is read again on every call; the real one is read once, and call_once
    // makes that first read thread-safe.
    if (!hostProcIsReal()) return readBootFileTime(hostProcPath("stat"));
    static std::once_flag once;
    static ULONGLONG boot = 0;
    std::call_once(once, [] { boot = readBootFileTime("/proc/stat"); });
    return boot;
}

ULONGLONG uptimeFileTimeUnits() {
    struct timespec up {};
    clock_gettime(CLOCK_BOOTTIME, &up);
    // Time since boot in file-time ticks; it includes suspended time because it reads
    // CLOCK_BOOTTIME.
    return static_cast<ULONGLONG>(up.tv_sec) * kTicksPerSecond + static_cast<ULONGLONG>(up.tv_nsec) / 100;
}

} // namespace platform

using platform::fileTimeValue;
using platform::makeFileTime;

void GetSystemTimeAsFileTime(FILETIME* time) {
    if (time) *time = makeFileTime(platform::currentFileTime());
}

void GetSystemTime(SYSTEMTIME* time) {
    if (time) *time = platform::systemTimeFromValue(platform::currentFileTime());
}

void GetLocalTime(SYSTEMTIME* time) {
    if (!time) return;
    ULONGLONG now = platform::currentFileTime();
    // The offset in effect at this instant, so daylight saving follows the current date.
    long offset = platform::utcOffsetAt(static_cast<time_t>(platform::unixSecondsOf(now)));
    *time = platform::systemTimeFromValue(now + static_cast<ULONGLONG>(static_cast<int64_t>(offset) * 10000000ll));
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
    // File times with the top bit set are rejected.
    if (!fileTime || !systemTime || fileTimeValue(*fileTime) >= 0x8000000000000000ull) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *systemTime = platform::systemTimeFromValue(fileTimeValue(*fileTime));
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
    ULONGLONG v = 0;
    if (!systemTime || !fileTime || !platform::valueFromSystemTime(*systemTime, v)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *fileTime = makeFileTime(v);
    return TRUE;
}

namespace {

// Moves a time by the host's current offset from UTC (east positive) times `direction`: as on
// Windows, the current offset applies whatever the date.
BOOL shiftByLocalOffset(const FILETIME* from, FILETIME* to, int direction) {
    if (!from || !to) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto ticksPerSecond = static_cast<int64_t>(platform::kFileTimeTicksPerSecond);
    // Converts the offset from seconds to ticks; direction +1 turns UTC into local time, and -1
    // does the reverse.
    const int64_t offset = platform::utcOffsetAt(::time(nullptr)) * ticksPerSecond;
    *to = makeFileTime(static_cast<ULONGLONG>(static_cast<int64_t>(fileTimeValue(*from)) + direction * offset));
    return TRUE;
}

} // namespace

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, FILETIME* localFileTime) {
    return shiftByLocalOffset(fileTime, localFileTime, +1);
}

BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, FILETIME* fileTime) {
    return shiftByLocalOffset(localFileTime, fileTime, -1);
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
    ULONGLONG x = fileTimeValue(*a), y = fileTimeValue(*b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* timeZone, const SYSTEMTIME* universal,
                                     SYSTEMTIME* local) {
    ULONGLONG v = 0;
    if (!universal || !local || !platform::valueFromSystemTime(*universal, v)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Bias is minutes west of UTC, so Bias -60 gives +3600 seconds; only Bias is applied and the
    // daylight fields are not consulted. Without a zone, the host offset at that instant is used.
    int64_t offsetSeconds = timeZone ? -static_cast<int64_t>(timeZone->Bias) * 60
                                     : platform::utcOffsetAt(static_cast<time_t>(platform::unixSecondsOf(v)));
    int64_t shifted = static_cast<int64_t>(v) + offsetSeconds * 10000000ll;
    // A result before 1601 cannot be a file time, so it is rejected.
    if (shifted < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *local = platform::systemTimeFromValue(static_cast<ULONGLONG>(shifted));
    return TRUE;
}

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return TIME_ZONE_ID_INVALID;
    }
    std::memset(info, 0, sizeof *info);
    // tzset refreshes tzname and daylight from the TZ setting before they are read.
    tzset();
    time_t now = ::time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    // Takes one hour out while daylight saving is in force; a tm_gmtoff of 7200 during DST gives
    // 3600 standard, so Bias becomes -60.
    long standardOffset = tmv.tm_isdst > 0 ? tmv.tm_gmtoff - 3600 : tmv.tm_gmtoff;
    info->Bias = static_cast<LONG>(-standardOffset / 60);
    info->DaylightBias = daylight ? -60 : 0;
    auto copyName = [](wchar_t* dst, const char* src) {
        std::wstring w = platform::utf8ToWide(src ? src : "");
        // Keeps at most 31 characters, so the copy with its terminator fills at most 32 wide
        // characters.
        w.resize(std::min<size_t>(w.size(), 31));
        std::wmemcpy(dst, w.c_str(), w.size() + 1);
    };
    copyName(info->StandardName, tzname[0]);
    copyName(info->DaylightName, tzname[1]);
    // A zone without daylight saving reports unknown, as Windows does.
    if (!daylight) return TIME_ZONE_ID_UNKNOWN;
    return tmv.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

// Truncating to 32 bits makes the count wrap about every 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(platform::clockMs(CLOCK_BOOTTIME)); }

ULONGLONG GetTickCount64() { return platform::clockMs(CLOCK_BOOTTIME); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) return FALSE;
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Counts 100-nanosecond units to match the fixed frequency of 10,000,000 per second.
    count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 10000000ll + ts.tv_nsec / 100;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) return FALSE;
    frequency->QuadPart = 10000000ll;
    return TRUE;
}
