// Test equipment: host facts of a test's making. The platform reads /proc and /sys from the trees a
// machine root names ([host] ProcRoot, [host] SysRoot); these classes build such trees in a test's
// root and point the root at them.
//
//   TestRoot root;
//   FakeProcTable procs(root);
//   procs.add({.pid = 1200, .comm = "editor", .exe = "/usr/bin/editor", .utime = 50});
//   FakeSysTree sys(root);
//   sys.powerSupply("BAT0", {{"type", "Battery"}, {"capacity", "80"}, {"status", "Charging"}});
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/testsupport/TestRoot.h"

namespace testsupport {

// A process table shown as the machine's /proc: in a fresh folder of /dev/shm (a memory file
// system: tables of thousands of processes are made and removed quickly), else <root>/host/proc.
// Times are clock ticks (100 per second).
class FakeProcTable {
public:
    struct Process {
        uint32_t pid = 0;
        std::string comm = "proc";   // the name in parentheses of the stat line, as the kernel keeps it
        std::string exe;             // target of the image link; empty: no image link
        char state = 'S';
        uint32_t ppid = 1;
        uint64_t utime = 0, stime = 0;
        uint64_t starttime = 1000;   // ticks after boot
        uint32_t uid = UINT32_MAX;   // UINT32_MAX: the test's own user
        uint64_t dataKiB = 1024, stackKiB = 132;
    };

    // Makes the tree with the boot time `bootSeconds` (Unix time) and points the root at it.
    explicit FakeProcTable(const TestRoot& root, uint64_t bootSeconds = 1700000000);
    ~FakeProcTable();
    FakeProcTable(const FakeProcTable&) = delete;
    FakeProcTable& operator=(const FakeProcTable&) = delete;
    const std::string& path() const { return path_; }
    uint64_t bootSeconds() const { return bootSeconds_; }

    // Writes (or rewrites) a process's stat, status, cmdline and image link.
    void add(const Process& p);
    void remove(uint32_t pid);
    // Rewrites the CPU times of a listed process.
    void setTimes(const Process& p, uint64_t utime, uint64_t stime);

private:
    std::string path_;
    uint64_t bootSeconds_;
    bool own_ = false; // the folder lies outside the root and is removed with this object
};

// <root>/host/sys, shown as the machine's /sys.
class FakeSysTree {
public:
    explicit FakeSysTree(const TestRoot& root);
    const std::string& path() const { return path_; }

    // A file under the tree with the given content (a line break is added); folders made as needed.
    void file(const std::string& relative, const std::string& content) const;
    // A symbolic link under the tree.
    void link(const std::string& relative, const std::string& target) const;
    // class/power_supply/<name>/<attribute> for each attribute.
    void powerSupply(const std::string& name, const std::vector<std::pair<std::string, std::string>>& attributes) const;
    // devices/system/cpu/online, such as "0-3".
    void onlineCpus(const std::string& list) const;

private:
    std::string path_;
};

// A dpkg status database of a test's making (<root>/host/dpkg/status with its info/ folder), named
// as the machine's installed-package database ([software] DpkgStatus).
class FakeDpkg {
public:
    struct Package {
        std::string name;
        std::string version = "1.0-1";
        std::string maintainer;        // empty: no field
        std::string installedSize;     // KiB; empty: no field
        std::string status = "install ok installed";
        std::string architecture = "amd64";
        int64_t listTime = 0;          // modification time of info/<name>.list (Unix time); 0: no list file
    };

    explicit FakeDpkg(const TestRoot& root);
    const std::string& statusPath() const { return status_; }
    // Writes the status file (in the given order) and the packages' file lists.
    void write(const std::vector<Package>& packages) const;

private:
    std::string status_;
};

} // namespace testsupport
