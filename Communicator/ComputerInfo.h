// What the agent reports about the machine as a whole: the network, hardware and operating-system
// inventories, the running processes with their CPU and memory use, the process identifiers, whether
// the fixed volumes are encrypted, and the machine's security identifier.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Communicator/NetworkInfo.h"
#include "Communicator/OsInfo.h"
#include "config/HardwareInfo.h"
#include "port/documents/IJSONSerializable.h"
#include "windows.h"

namespace tavrin {

// The number of processors of the system information, read once; the divisor of a process's CPU use.
uint32_t ProcessorCount();

struct ProcessRecord : IJSONSerializable {
    std::wstring processName;
    uint32_t pid = 0;
    std::wstring executablePath; // NT device form
    int32_t cpuUsage = 0;        // percent of the whole machine over the sampling interval
    uint64_t memoryBytes = 0;    // committed private memory (page-file usage)
    SYSTEMTIME startTime{};      // creation time, UTC
    // The first CPU sample.
    uint64_t creationTime = 0;   // FILETIME value: tells the process from a later one with its id
    uint64_t userTime = 0, kernelTime = 0;
    uint64_t sampleTime = 0;     // monotonic, 100 ns units

    // {"process_name", "pid", "cpu_usage", "memory_usage" (MiB), "executable_path", "start_time"}
    web::json::value toJson() const override;
};

// How listProcesses takes its two samples. Defaults: wait one second, a monotonic clock
// (QueryPerformanceCounter), ProcessorCount().
struct ProcessSampling {
    std::function<void()> betweenSamples;
    std::function<uint64_t()> now; // 100 ns units
    uint32_t processors = 0;       // 0: ProcessorCount()
};

class ComputerInfo {
public:
    // Collects the network, hardware and operating-system inventories, in this order.
    ComputerInfo();

    // One JSON object per running process, in snapshot order; takes at least the sampling wait.
    // Processes 0 and 4, processes that cannot be opened, and processes that end or whose id is
    // reused between the samples are left out; a process whose facts cannot be read is left out
    // with a WARN. Snapshot failures are ERROR records and give an empty array.
    static web::json::value listProcesses();
    static web::json::value listProcesses(const ProcessSampling& sampling);
    // The identifiers of every running process, in the system's order. Throws win32::Win32Error
    // (after its record) when they cannot be enumerated.
    static std::vector<DWORD> countProcesses();
    // Whether every fixed volume over 1 GiB with a file system is encrypted (true when there is none);
    // false with a WARN when the volumes or their encryption cannot be queried. Never throws.
    static bool isSystemDriveBitLocked();
    // The machine's SID in its string form; empty outside a domain or on failure. Never throws.
    static std::wstring getMachineSid();

    NetworkInfo network;
    HardwareInfo hardware;
    OsInfo os;
};

} // namespace tavrin
