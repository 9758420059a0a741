// Internal: the service database (the registry's Services key) and the state of services under
// the machine root, shared by both sides of the service manager.
//
//   <root>/services/<name in lower case>/
//     process   written by the manager when it starts the service (root-owned, 0644): the
//               service's name, process id, process start time, type; the mark by which the
//               program finds that the manager started it
//     args      the start arguments, NUL-separated UTF-8 (root-owned)
//     status    the current status, written by the service (owned by its account, 0644)
//     history   every status the service reported since its start, one line each
//     run/      the dispatcher's control socket "control" (the folder belongs to the account)
//     output    the service process's standard output and error
//     lock      serialises starts
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "win/services.h"

namespace platform::services {

struct Config {
    std::wstring name;       // as the database spells it
    DWORD type = 0;
    DWORD start = SERVICE_DEMAND_START;
    std::wstring imagePath;  // expanded
    std::wstring account;    // ObjectName; empty for LocalSystem
};

// A valid service name: 1 to 256 characters, no '/' or '\', not "." or "..".
bool validName(const std::wstring& name);
// The service's configuration; nullopt (and *error 1060) when the database has no such service.
std::optional<Config> readConfig(const std::wstring& name, DWORD* error);

std::string stateFolder(const std::wstring& name);

struct ProcessRecord {
    std::wstring name;
    DWORD pid = 0;
    unsigned long long startTime = 0;
    DWORD type = 0;
    int readyFd = -1;
};
// The manager's record of the service's process; only a root-owned record that no one else may
// write counts.
std::optional<ProcessRecord> readProcessRecord(const std::wstring& name);
// The record that names the process `pid` (by its start time, too) as a service's process.
std::optional<ProcessRecord> recordOfProcess(DWORD pid);
bool writeProcessRecord(const ProcessRecord& record);

// The process's start time in clock ticks after boot; nullopt when it is gone or a zombie.
std::optional<unsigned long long> processStartTime(DWORD pid);

struct Status {
    SERVICE_STATUS status{};
    DWORD pid = 0;
    unsigned long long startTime = 0;
};
// The current status as the service reported it, corrected for a process that died: a service
// whose process is gone without reporting SERVICE_STOPPED is stopped with ERROR_PROCESS_ABORTED.
// A service never started is stopped with ERROR_SERVICE_NEVER_STARTED.
SERVICE_STATUS_PROCESS queryStatus(const Config& config);
// Writes the status file (under an exclusive lock); appendHistory adds the report to the history.
bool writeStatus(const std::wstring& name, const Status& status, bool appendHistory);
std::optional<Status> readStatus(const std::wstring& name);

} // namespace platform::services
