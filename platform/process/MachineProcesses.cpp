// Which processes of the host belong to this machine: those whose PLATFORM_ROOT names its root.
#include "MachineProcesses.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "core/HostFiles.h"
#include "host/machine.h"
#include "host/process.h"

namespace platform {

namespace {

constexpr char kRootVariable[] = "PLATFORM_ROOT=";

// The value of PLATFORM_ROOT in the process's environment (as it was given at its start); nothing
// when it has none or its environment cannot be read.
std::optional<std::string> rootVariableOf(DWORD pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Entries are NUL-terminated; only the one that starts with the name is kept.
    std::optional<std::string> value;
    std::string entry;
    bool atStart = true, inRoot = false, skipping = false;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c == '\0') {
                if (inRoot) value = entry.substr(sizeof kRootVariable - 1);
                entry.clear();
                atStart = true;
                inRoot = skipping = false;
                continue;
            }
            if (skipping) continue;
            entry.push_back(c);
            if (atStart && entry.size() == sizeof kRootVariable - 1) {
                atStart = false;
                inRoot = entry == kRootVariable;
                skipping = !inRoot;
            }
        }
    }
    if (inRoot) value = entry.substr(sizeof kRootVariable - 1);
    ::close(fd);
    return value;
}

// A machine root folder: its text as the platform uses it (no trailing slash) and, when it exists,
// its file identity, so that another name for the same folder (a link) matches.
struct RootFolder {
    std::string text;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;

    explicit RootFolder(std::string folder) : text(std::move(folder)) {
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        struct stat st {};
        if (::stat(text.c_str(), &st) == 0) {
            exists = true;
            device = st.st_dev;
            inode = st.st_ino;
        }
    }
    bool operator==(const RootFolder& other) const {
        if (text == other.text) return true;
        return exists && other.exists && device == other.device && inode == other.inode;
    }
};

// The root a process runs in: its PLATFORM_ROOT (a relative one taken from its current folder),
// else the default root.
RootFolder rootOf(DWORD pid) {
    const std::optional<std::string> variable = rootVariableOf(pid);
    if (!variable || variable->empty()) return RootFolder(kDefaultMachineRoot);
    if ((*variable)[0] != '/') return RootFolder("/proc/" + std::to_string(pid) + "/cwd/" + *variable);
    return RootFolder(*variable);
}

} // namespace

std::vector<DWORD> listMachineProcessIds() { return machineProcessIdsAmong(listProcessIds()); }

std::vector<DWORD> machineProcessIdsAmong(std::vector<DWORD> ids) {
    // A process table of the root's own making holds the root's processes only.
    if (!hostProcIsReal()) return ids;
    const RootFolder machine(machineRoot());
    const DWORD self = static_cast<DWORD>(::getpid());
    // The calling process is this machine's whatever its environment said at its start (the
    // variable may have been set since).
    ids.erase(std::remove_if(ids.begin(), ids.end(), [&](DWORD pid) { return pid != self && !(rootOf(pid) == machine); }),
              ids.end());
    return ids;
}

} // namespace platform
