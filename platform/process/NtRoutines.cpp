// NT routines: system time-of-day information, basic process information, and process memory
// reads with the synthesised process environment block.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ProcFs.h"
#include "ProcessObjects.h"
#include "files/FileObject.h"
#include "host/machine.h"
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
// The loader data: only its length and "initialised" flag mean anything here.
constexpr uintptr_t kLoaderDataAddress = 0x00010000;
constexpr size_t kLoaderDataSize = 0x30;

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

// The synthesised block that holds `address`, with its base, as a read of `size` bytes there sees
// it; false when none does.
bool syntheticBlock(ProcessObject& process, uintptr_t address, size_t size, std::string& block, uintptr_t& base) {
    const DWORD pid = process.pid();
    if (address >= kPebAddress && address < kPebAddress + kPebSize) {
        block.assign(kPebSize, '\0');
        // The loader data appears once the process runs a program of its own, laid out whole; the
        // process is looked at only for a read that covers it (0x0C..0x10 or 0x18..0x20).
        const uintptr_t from = address - kPebAddress;
        const uintptr_t to = from + std::min<size_t>(size, kPebSize - from);
        const bool coversLoaderData = (from < 0x10 && to > 0x0C) || (from < 0x20 && to > 0x18);
        const auto stat = coversLoaderData ? readStatLine(pid) : std::nullopt;
        if (stat && runsOwnProgram(*stat)) {
            put<uint32_t>(block, 0x0C, static_cast<uint32_t>(kLoaderDataAddress));
            put<uint64_t>(block, 0x18, static_cast<uint64_t>(kLoaderDataAddress));
        }
        put<uint32_t>(block, 0x10, static_cast<uint32_t>(kParametersAddress));
        put<uint64_t>(block, 0x20, static_cast<uint64_t>(kParametersAddress));
        base = kPebAddress;
        return true;
    }
    if (address >= kLoaderDataAddress && address < kLoaderDataAddress + kLoaderDataSize) {
        block.assign(kLoaderDataSize, '\0');
        put<uint32_t>(block, 0x00, static_cast<uint32_t>(kLoaderDataSize));
        put<uint8_t>(block, 0x04, 1);
        base = kLoaderDataAddress;
        return true;
    }
    if (address >= kParametersAddress && address < kParametersAddress + kParametersSize) {
        std::string line = commandLineBytes(pid);
        process.keepCommandLine(line);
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
        const std::optional<std::string> kept = process.keptCommandLine();
        // Copied in, not moved: the block keeps its room for the page-sized blocks.
        if (kept)
            block.assign(*kept);
        else
            block.assign(commandLineBytes(pid));
        const size_t lineEnd = kCommandLineAddress + block.size();
        if (kept && address + size >= lineEnd) process.forgetCommandLine();
        block.append(2, '\0');
        base = kCommandLineAddress;
        return address < base + block.size();
    }
    return false;
}

NTSTATUS statusOfLastError() {
    return GetLastError() == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_INVALID_HANDLE;
}

// A handle to the file the process runs, through /proc/<pid>/exe, which opens the running file
// itself, even when it has been unlinked or another file has taken its name. The process must
// still be the one the handle names once the file is open: a process that ended meanwhile may have
// passed its id on.
NTSTATUS openImageFile(ProcessObject& process, HANDLE* image) {
    // Whether the process ended before the open is told by the open (gone) or the look after it.
    if (process.endSeen()) return STATUS_PROCESS_IS_TERMINATING;
    const std::string link = procPidPath(process.pid(), "exe");
    const int fd = ::open(link.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) return STATUS_ACCESS_DENIED;
        return process.ended() || errno == ENOENT || errno == ESRCH ? STATUS_PROCESS_IS_TERMINATING
                                                                     : STATUS_ACCESS_DENIED;
    }
    struct stat st {};
    if (process.ended() || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return STATUS_PROCESS_IS_TERMINATING;
    }
    ::fcntl(fd, F_SETFL, 0); // only O_NONBLOCK of the status flags was set: reads wait again
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    const std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    // The handle takes no part in share modes, as the section of a running image takes none on
    // Windows: no lock the process (or anyone) holds on its file can keep the image it runs from
    // being read, and the handle denies nobody anything.
    auto file = std::make_shared<FileObject>(fd, path, path.empty() ? std::wstring() : toWindowsPath(path), false, false,
                                             nullptr);
    *image = insertHandle(std::move(file), FILE_GENERIC_READ);
    return STATUS_SUCCESS;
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
    if (infoClass == ProcessImageFileHandle) {
        auto obj = referenceProcess(process, PROCESS_QUERY_INFORMATION);
        if (!obj) return statusOfLastError();
        if (length != sizeof(HANDLE) || !info) return STATUS_INFO_LENGTH_MISMATCH;
        HANDLE image = nullptr;
        const NTSTATUS status = openImageFile(*obj, &image);
        if (status != STATUS_SUCCESS) return status;
        std::memcpy(info, &image, sizeof image);
        if (returned) *returned = sizeof image;
        return STATUS_SUCCESS;
    }
    if (infoClass != ProcessBasicInformation) return STATUS_INVALID_INFO_CLASS;
    auto obj = referenceProcess(process, 0, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION);
    if (!obj) return statusOfLastError();
    if (length != sizeof(PROCESS_BASIC_INFORMATION) || !info) return STATUS_INFO_LENGTH_MISMATCH;
    PROCESS_BASIC_INFORMATION b{};
    b.ExitStatus = static_cast<NTSTATUS>(obj->exitCode());
    b.PebBaseAddress = reinterpret_cast<void*>(kPebAddress);
    b.BasePriority = 8;
    b.UniqueProcessId = obj->pid();
    b.InheritedFromUniqueProcessId = obj->parentPid();
    std::memcpy(info, &b, sizeof b);
    if (returned) *returned = sizeof b;
    return STATUS_SUCCESS;
}

BOOL ReadProcessMemory(HANDLE process, const void* address, void* buffer, SIZE_T size, SIZE_T* bytesRead) {
    auto obj = referenceProcess(process, PROCESS_VM_READ);
    if (!obj) return FALSE;
    if (bytesRead) *bytesRead = 0;
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    // Reused: a block is up to a page, and a new allocation of that size per read made the heap
    // gather its small free chunks each time (the agent reads a few blocks of every process).
    thread_local std::string block;
    uintptr_t base = 0;
    if (syntheticBlock(*obj, at, size, block, base)) {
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
