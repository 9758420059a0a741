// Internal: readers of /proc for the processes area.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "win/basetypes.h"
#include "host/process.h"

namespace platform {

// The calling process's id (GetCurrentProcessId): asked of the kernel once, and once more in a child
// made by fork.
DWORD ownProcessId();

// <proc>/<pid>/<what> of the root's process table (hostProcRoot); the calling process's own entry is
// always read from the real /proc.
std::string procPidPath(DWORD pid, const char* what);

struct StatLine {
    std::string comm;
    char state = '?';
    DWORD ppid = 0;
    unsigned long flags = 0;
    unsigned long long utime = 0, stime = 0, starttime = 0;
    DWORD threads = 0;
    // Of the address space: where the program's code and stack begin and where its arguments end
    // (0 while an exec lays the program out, for a process without one, or when the caller may not
    // trace the process).
    unsigned long long startCode = 0, startStack = 0, argEnd = 0;
    int exitCode = -1; // wait status of a zombie, -1 when not available
};
std::optional<StatLine> readStatLine(DWORD pid);

// task flags: forked and has not started a program of its own since.
constexpr unsigned long kPfForkNoExec = 0x00000040ul;
// Whether the process runs a program of its own, laid out whole: it is no copy made by fork that
// has not started a program, and its code, stack and arguments are in place.
bool runsOwnProgram(const StatLine& stat);

struct StatusFacts {
    DWORD tgid = 0;
    uint32_t uid = 0;
    unsigned long long rssBytes = 0, peakRssBytes = 0, dataBytes = 0, stackBytes = 0, peakVmBytes = 0;
};
std::optional<StatusFacts> readStatus(DWORD pid);

// The facts of a process from its stat line and status, already read, and its image.
ProcessFacts processFactsFrom(DWORD pid, const StatLine& stat, const StatusFacts& status);

// Time since boot in 100 ns units (CLOCK_BOOTTIME: suspended time included, as Windows counts it).
ULONGLONG uptimeFileTimeUnits();
ULONGLONG creationTimeFromStart(unsigned long long startTicks);
ULONGLONG ticksToFileTimeUnits(unsigned long long ticks);
std::vector<std::string> processArgv(DWORD pid);
std::vector<DWORD> listThreadIds(DWORD pid);
bool threadExists(DWORD pid, DWORD tid);

} // namespace platform
