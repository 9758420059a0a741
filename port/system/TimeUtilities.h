// Time texts of the server protocol and the inventories.
#pragma once

#include <cstdint>
#include <string>

#include "windows.h"

// A FILETIME as one count of 100 ns units since 1601-01-01 UTC, and back.
uint64_t fileTimeValue(const FILETIME& time);
FILETIME makeFileTime(uint64_t value);
// 1970-01-01 00:00:00 UTC as such a count, the start of Unix time.
uint64_t unixEpochAsFileTime();

// "YYYY-MM-DDTHH:MM:SS.mmm+00:00" of a UTC time (the day of the week is not used).
std::wstring toIso8601(const SYSTEMTIME& time);
// Throws win32::Win32Error (after its exception record) when the FILETIME cannot be converted.
std::wstring toIso8601(const FILETIME& time);
// The current UTC time.
std::wstring nowIso8601();
// Seconds since 1970-01-01 UTC (64-bit; negative before 1970) as a SYSTEMTIME; times before 1601 or
// beyond the FILETIME range throw win32::Win32Error (87) after the exception record.
SYSTEMTIME unixTimeToSystemTime(int64_t seconds);
// "YYYYMMDD" (a year after 1985, a real date) as midnight of that day in the text above; anything
// else gives the empty text.
std::wstring dateToIso8601(const std::wstring& date);
