// Processes and time on this platform: the Windows command-line rules, FILETIME values and the facts
// of Linux processes that the process, kernel and WMI areas read from /proc.
#pragma once

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/basetypes.h"

namespace platform {

// The Windows command-line rules.
// Splits a command line into arguments as CommandLineToArgvW does.
std::vector<std::wstring> splitWindowsCommandLine(std::wstring_view line);
// Joins arguments so that splitWindowsCommandLine gives them back.
std::wstring joinWindowsCommandLine(const std::vector<std::wstring>& args);

// FILETIME <-> 100 ns units since 1601 and Unix time. The start of Unix time is written here once.
constexpr ULONGLONG kFileTimeTicksPerSecond = 10000000ull;
constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ull;
inline ULONGLONG fileTimeValue(const FILETIME& ft) {
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME makeFileTime(ULONGLONG v) {
    return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}
// A Linux time (since 1970) as 100 ns units since 1601, 0 for a time before 1601; and back.
ULONGLONG fileTimeFromTimespec(const struct timespec& time);
struct timespec timespecFromFileTime(ULONGLONG value);
// The current time as 100 ns units since 1601 (UTC).
ULONGLONG currentFileTime();
// The boot time as 100 ns units since 1601, the same in every process of the machine.
ULONGLONG bootFileTime();

// Facts of a live process read from /proc. nullopt when it does not exist.
struct ProcessFacts {
    DWORD pid = 0;
    DWORD parentPid = 0;
    DWORD threads = 0;
    uint32_t uid = 0;            // real user id
    bool kernelThread = false;
    ULONGLONG creationTime = 0;  // FILETIME value, stable for the life of the process
    ULONGLONG kernelTime = 0;    // 100 ns units
    ULONGLONG userTime = 0;
    std::string exe;             // Linux path of the image; empty when not readable
    std::string name;            // image file name (exe's, else argv[0]'s, else comm)
};
std::optional<ProcessFacts> processFacts(DWORD pid);
// The Linux path of a process's image ("(deleted)" dropped when the file is gone); empty if unknown.
std::string processImagePath(DWORD pid);
// The process ids (thread group leaders, kernel threads left out), ascending.
std::vector<DWORD> listProcessIds();

} // namespace platform
