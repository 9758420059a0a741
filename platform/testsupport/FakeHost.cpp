/*
 * Builds fake /proc, /sys and dpkg trees as plain files and points the platform's settings at
 * them, so the code under test reads facts a test chose. FakeProcTable writes a global stat file
 * holding the boot time, then for each process stat, status, cmdline and an exe link; add writes
 * the stat line through setTimes, which alone rewrites it later. FakeSysTree writes files and
 * links under its folder, and FakeDpkg writes a status file of paragraphs with dated file lists.
 */
#include "platform/testsupport/FakeHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include "host/machine.h"


namespace testsupport {

namespace {
void writeText(const std::string& path, const std::string& content) {
    // Parent folders are made first so callers can name nested paths; stream errors are not
    // reported.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}
} // namespace

FakeProcTable::FakeProcTable(const TestRoot& root, uint64_t bootSeconds) : bootSeconds_(bootSeconds) {
    // mkdtemp fills in the XXXXXX in place, so the name must be a writable array; when it fails
    // the tree goes into the root and own_ stays false.
    char folder[] = "/dev/shm/tavrin-proc-XXXXXX";
    if (::mkdtemp(folder)) {
        path_ = folder;
        own_ = true;
    } else {
        path_ = root.path() + "/host/proc";
    }
    std::filesystem::create_directories(path_);
    // An all-zero cpu line, then btime, the boot time in Unix seconds.
    writeText(path_ + "/stat", "cpu  0 0 0 0 0 0 0 0 0 0\nbtime " + std::to_string(bootSeconds) + "\n");
    platform::writeSetting("host", "ProcRoot", path_);
}

FakeProcTable::~FakeProcTable() {
    std::error_code ec;
    // The error code keeps the destructor from throwing; a folder inside the root is left to the
    // root.
    if (own_) std::filesystem::remove_all(path_, ec);
}

void FakeProcTable::add(const Process& p) {
    const std::string dir = path_ + "/" + std::to_string(p.pid);
    std::filesystem::create_directories(dir);
    setTimes(p, p.utime, p.stime);
    // UINT32_MAX stands for the test's own uid; all four Uid columns (real, effective, saved, file
    // system) get the same value.
    const uint32_t uid = p.uid == UINT32_MAX ? static_cast<uint32_t>(::getuid()) : p.uid;
    const std::string u = std::to_string(uid);
    writeText(dir + "/status", "Name:\t" + p.comm + "\nState:\t" + std::string(1, p.state) + "\nTgid:\t" +
                                   std::to_string(p.pid) + "\nPid:\t" + std::to_string(p.pid) + "\nPPid:\t" +
                                   std::to_string(p.ppid) + "\nUid:\t" + u + "\t" + u + "\t" + u + "\t" + u +
                                   "\nVmData:\t" + std::to_string(p.dataKiB) + " kB\nVmStk:\t" +
                                   std::to_string(p.stackKiB) + " kB\nVmRSS:\t4096 kB\n");
    // Like the kernel's, the command line ends with a NUL; an empty exe gives an empty file.
    writeText(dir + "/cmdline", p.exe.empty() ? std::string() : p.exe + std::string(1, '\0'));
    std::error_code ec;
    // The old link is removed first because create_symlink fails on an existing path; errors are
    // ignored.
    std::filesystem::remove(dir + "/exe", ec);
    if (!p.exe.empty()) std::filesystem::create_symlink(p.exe, dir + "/exe", ec);
}

void FakeProcTable::remove(uint32_t pid) {
    std::error_code ec;
    std::filesystem::remove_all(path_ + "/" + std::to_string(pid), ec);
}

void FakeProcTable::setTimes(const Process& p, uint64_t utime, uint64_t stime) {
    // Fields 1-52 of the kernel's stat line; field 22 is the start time.
    std::string line = std::to_string(p.pid) + " (" + p.comm + ") " + std::string(1, p.state) + " " +
                       std::to_string(p.ppid) + " " + std::to_string(p.pid) + " " + std::to_string(p.pid) +
                       " 0 -1 4194304 100 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) +
                       " 0 0 20 0 1 0 " + std::to_string(p.starttime);
    // Fields 23 to 52 are zero, so the line always has 52 fields: pid 1200, comm editor, utime 50
    // gives "1200 (editor) S 1 1200 1200 0 -1 4194304 100 0 0 0 50 0 ..." with the pid again as
    // group and session.
    for (int field = 23; field <= 52; ++field) line += " 0";
    writeText(path_ + "/" + std::to_string(p.pid) + "/stat", line + "\n");
}

FakeSysTree::FakeSysTree(const TestRoot& root) : path_(root.path() + "/host/sys") {
    std::filesystem::create_directories(path_);
    platform::writeSetting("host", "SysRoot", path_);
}

void FakeSysTree::file(const std::string& relative, const std::string& content) const {
    // A line break follows the content, as in sysfs attribute files.
    writeText(path_ + "/" + relative, content + "\n");
}

void FakeSysTree::link(const std::string& relative, const std::string& target) const {
    const std::string p = path_ + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::error_code ec;
    // Errors are ignored, so an existing path keeps its old target.
    std::filesystem::create_symlink(target, p, ec);
}

void FakeSysTree::powerSupply(const std::string& name,
                              const std::vector<std::pair<std::string, std::string>>& attributes) const {
    std::filesystem::create_directories(path_ + "/class/power_supply/" + name);
    for (auto& [attribute, value] : attributes) file("class/power_supply/" + name + "/" + attribute, value);
}

void FakeSysTree::onlineCpus(const std::string& list) const { file("devices/system/cpu/online", list); }

FakeDpkg::FakeDpkg(const TestRoot& root) : status_(root.path() + "/host/dpkg/status") {
    std::filesystem::create_directories(root.path() + "/host/dpkg/info");
    writeText(status_, "");
    platform::writeSetting("software", "DpkgStatus", status_);
}

void FakeDpkg::write(const std::vector<Package>& packages) const {
    const std::string folder = std::filesystem::path(status_).parent_path().string();
    std::string text;
    for (auto& p : packages) {
        // One paragraph per package, ended by a blank line; the description's continuation lines
        // begin with a space, and " ." stands for an empty line.
        text += "Package: " + p.name + "\nStatus: " + p.status + "\nPriority: optional\nSection: misc\n";
        if (!p.installedSize.empty()) text += "Installed-Size: " + p.installedSize + "\n";
        if (!p.maintainer.empty()) text += "Maintainer: " + p.maintainer + "\n";
        text += "Architecture: " + p.architecture + "\nVersion: " + p.version +
                "\nDescription: a package\n of the test\n .\n with a long description\n\n";
        if (p.listTime) {
            const std::string list = folder + "/info/" + p.name + ".list";
            writeText(list, "/.\n/usr\n");
            // Access and modification time both become listTime.
            struct timespec times[2] = {{static_cast<time_t>(p.listTime), 0}, {static_cast<time_t>(p.listTime), 0}};
            ::utimensat(AT_FDCWD, list.c_str(), times, 0);
        }
    }
    // Written aside and renamed, as dpkg does, so that a reader sees the change.
    writeText(status_ + "-new", text);
    std::filesystem::rename(status_ + "-new", status_);
}

} // namespace testsupport
