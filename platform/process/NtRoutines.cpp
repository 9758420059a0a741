// NT routines: system time-of-day information, basic process information, and process memory
// reads with the synthesised process environment block.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ProcFs.h"
#include "ProcessObjects.h"
#include "win/process.h"
#include "host/text.h"
#include "host/process.h"

namespace platform {
namespace {

// Where the synthesised blocks live in every process's address space, as seen through
// ReadProcessMemory.
constexpr uintptr_t kPebAddress = 0x7FFDF000;
constexpr size_t kPebSize = 0x1000;
constexpr uintptr_t kParametersAddress = 0x00020000;
constexpr size_t kParametersSize = 0x800;
constexpr uintptr_t kCommandLineAddress = kParametersAddress + kParametersSize;

template <typename T>
void put(std::string& block, size_t offset, T value) {
    std::memcpy(block.data() + offset, &value, sizeof value);
}

// The UTF-16LE command line of a process (argv joined by the Windows rules), at most 32767 units.
std::string commandLineBytes(DWORD pid) {
    std::vector<std::wstring> args;
    for (auto& a : processArgv(pid)) args.push_back(utf8ToWide(a));
    std::string bytes = wideToUtf16le(joinWindowsCommandLine(args));
    if (bytes.size() > 0xFFFC) bytes.resize(0xFFFC);
    return bytes;
}

// The synthesised block that holds `address`, with its base; false when none does.
bool syntheticBlock(DWORD pid, uintptr_t address, std::string& block, uintptr_t& base) {
    if (address >= kPebAddress && address < kPebAddress + kPebSize) {
        block.assign(kPebSize, '\0');
        put<uint32_t>(block, 0x10, static_cast<uint32_t>(kParametersAddress));
        put<uint64_t>(block, 0x20, static_cast<uint64_t>(kParametersAddress));
        base = kPebAddress;
        return true;
    }
    if (address >= kParametersAddress && address < kParametersAddress + kParametersSize) {
        std::string line = commandLineBytes(pid);
        block.assign(kParametersSize, '\0');
        put<uint16_t>(block, 0x40, static_cast<uint16_t>(line.size()));
        put<uint16_t>(block, 0x42, static_cast<uint16_t>(line.size() + 2));
        put<uint32_t>(block, 0x44, static_cast<uint32_t>(kCommandLineAddress));
        put<uint16_t>(block, 0x70, static_cast<uint16_t>(line.size()));
        put<uint16_t>(block, 0x72, static_cast<uint16_t>(line.size() + 2));
        put<uint64_t>(block, 0x78, static_cast<uint64_t>(kCommandLineAddress));
        base = kParametersAddress;
        return true;
    }
    if (address >= kCommandLineAddress && address < kCommandLineAddress + 0x10000) {
        block = commandLineBytes(pid);
        block.append(2, '\0');
        base = kCommandLineAddress;
        return address < base + block.size();
    }
    return false;
}

NTSTATUS statusOfLastError() {
    return GetLastError() == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_INVALID_HANDLE;
}

} // namespace
} // namespace platform

using namespace platform;

NTSTATUS NtQuerySystemInformation(SYSTEM_INFORMATION_CLASS infoClass, void* info, ULONG length, ULONG* returned) {
    if (infoClass != SystemTimeOfDayInformation) return STATUS_INVALID_INFO_CLASS;
    if (length != sizeof(SYSTEM_TIMEOFDAY_INFORMATION) || !info) return STATUS_INFO_LENGTH_MISMATCH;
    SYSTEM_TIMEOFDAY_INFORMATION t{};
    // The boot time as now less the time since boot, so that the two give the exact uptime.
    const ULONGLONG now = currentFileTime();
    t.BootTime.QuadPart = static_cast<LONGLONG>(now - uptimeFileTimeUnits());
    t.CurrentTime.QuadPart = static_cast<LONGLONG>(now);
    TIME_ZONE_INFORMATION tz{};
    GetTimeZoneInformation(&tz);
    t.TimeZoneBias.QuadPart = static_cast<LONGLONG>(tz.Bias) * 60 * 10000000ll;
    std::memcpy(info, &t, sizeof t);
    if (returned) *returned = sizeof t;
    return STATUS_SUCCESS;
}

NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS infoClass, void* info, ULONG length,
                                   ULONG* returned) {
    if (infoClass != ProcessBasicInformation) return STATUS_INVALID_INFO_CLASS;
    auto obj = referenceProcess(process, 0, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION);
    if (!obj) return statusOfLastError();
    if (length != sizeof(PROCESS_BASIC_INFORMATION) || !info) return STATUS_INFO_LENGTH_MISMATCH;
    PROCESS_BASIC_INFORMATION b{};
    b.ExitStatus = static_cast<NTSTATUS>(obj->exitCode());
    b.PebBaseAddress = reinterpret_cast<void*>(kPebAddress);
    b.BasePriority = 8;
    b.UniqueProcessId = obj->pid();
    auto stat = readStatLine(obj->pid());
    b.InheritedFromUniqueProcessId = stat ? stat->ppid : 0;
    std::memcpy(info, &b, sizeof b);
    if (returned) *returned = sizeof b;
    return STATUS_SUCCESS;
}

BOOL ReadProcessMemory(HANDLE process, const void* address, void* buffer, SIZE_T size, SIZE_T* bytesRead) {
    auto obj = referenceProcess(process, PROCESS_VM_READ);
    if (!obj) return FALSE;
    if (bytesRead) *bytesRead = 0;
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    std::string block;
    uintptr_t base = 0;
    if (syntheticBlock(obj->pid(), at, block, base)) {
        size_t offset = at - base;
        size_t n = std::min<size_t>(size, block.size() - offset);
        std::memcpy(buffer, block.data() + offset, n);
        if (bytesRead) *bytesRead = n;
        if (n < size) {
            SetLastError(ERROR_PARTIAL_COPY);
            return FALSE;
        }
        return TRUE;
    }
    struct iovec local {buffer, size};
    struct iovec remote {const_cast<void*>(address), size};
    ssize_t n = ::process_vm_readv(static_cast<pid_t>(obj->pid()), &local, 1, &remote, 1, 0);
    if (n < 0) {
        SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_PARTIAL_COPY);
        return FALSE;
    }
    if (bytesRead) *bytesRead = static_cast<SIZE_T>(n);
    if (static_cast<SIZE_T>(n) < size) {
        SetLastError(ERROR_PARTIAL_COPY);
        return FALSE;
    }
    return TRUE;
}
