// What /proc tells about processes: parent, threads, owner, times, image.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ProcFs.h"
#include "core/HostFiles.h"
#include "win/process.h"
#include "host/process.h"

namespace platform {

namespace {

constexpr unsigned long kPfKthread = 0x00200000ul;

// A whole /proc file (they report a size of 0, so read until the end). A read that gives less than
// asked for is the end of the files read here: the kernel writes stat and status in one piece and
// fills the buffer with arguments while any remain, and a regular file (a root's own process table)
// gives less only at its end. That saves the read that would only give 0.
std::string readWhole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof buffer) break;
    }
    ::close(fd);
    return text;
}

// The process id of this process, asked of the kernel once and again in a child after fork (the
// C library asks the kernel at every getpid()).
std::atomic<pid_t> g_ownPid{0};
void forgetOwnPid() { g_ownPid.store(0, std::memory_order_relaxed); }

ULONGLONG ticksTo100ns(unsigned long long ticks) {
    static const long hz = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
    return static_cast<ULONGLONG>(ticks) * (10000000ull / static_cast<ULONGLONG>(hz));
}

std::string baseName(const std::string& path) {
    size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? path : path.substr(p + 1);
}

} // namespace

DWORD ownProcessId() {
    pid_t pid = g_ownPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const bool registered = (::pthread_atfork(nullptr, nullptr, &forgetOwnPid), true);
        (void)registered;
        pid = ::getpid();
        g_ownPid.store(pid, std::memory_order_relaxed);
    }
    return static_cast<DWORD>(pid);
}

std::string procPidPath(DWORD pid, const char* what) {
    // The calling process is always the real one, whatever process table the root shows.
    std::string folder = pid == ownProcessId() ? "/proc/" + std::to_string(pid)
                                                                 : hostProcPath(std::to_string(pid));
    return what && *what ? folder + "/" + what : folder;
}

std::optional<StatLine> readStatLine(DWORD pid) {
    const std::string text = readWhole(procPidPath(pid, "stat"));
    // The name may hold spaces and parentheses: it ends at the last one. The fields after it are
    // read in place (a line is read for every process the agent reports, so no copies of them).
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    constexpr size_t kFields = 50; // fields 3 to 52
    unsigned long long values[kFields] = {};
    char state = '?';
    size_t count = 0;
    const char* p = text.c_str() + close + 1;
    const char* const end = text.c_str() + text.size();
    while (count < kFields) {
        while (p < end && (*p == ' ' || *p == '\n')) ++p;
        if (p >= end) break;
        const char* word = p;
        while (p < end && *p != ' ' && *p != '\n') ++p;
        if (count == 0)
            state = *word;
        else
            values[count] = std::strtoull(word, nullptr, 10);
        ++count;
    }
    if (count < 20) return std::nullopt;
    // values[0] is field 3 (the state).
    const auto field = [&](size_t n) { return values[n - 3]; };
    StatLine s;
    s.comm = text.substr(open + 1, close - open - 1);
    s.state = state;
    s.ppid = static_cast<DWORD>(field(4));
    s.flags = static_cast<unsigned long>(field(9));
    s.utime = field(14);
    s.stime = field(15);
    s.threads = static_cast<DWORD>(field(20));
    s.starttime = field(22);
    s.startCode = field(26);
    s.startStack = field(28);
    s.argEnd = field(49);
    s.exitCode = count >= kFields ? static_cast<int>(field(52)) : -1;
    return s;
}

// An exec sets the program's arguments' end and, after them, its code and stack in the new address
// space, which starts empty; it clears the fork flag between the two.
bool runsOwnProgram(const StatLine& stat) {
    return (stat.flags & kPfForkNoExec) == 0 && stat.startCode != 0 && stat.startStack != 0 && stat.argEnd != 0;
}

std::optional<StatusFacts> readStatus(DWORD pid) {
    const std::string text = readWhole(procPidPath(pid, "status"));
    if (text.empty()) return std::nullopt;
    StatusFacts s;
    std::istringstream in(text);
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        any = true;
        auto value = [&](const char* key) -> const char* {
            size_t len = std::char_traits<char>::length(key);
            return line.compare(0, len, key) == 0 ? line.c_str() + len : nullptr;
        };
        if (const char* v = value("Tgid:")) s.tgid = static_cast<DWORD>(std::strtoul(v, nullptr, 10));
        else if (const char* v = value("Uid:")) s.uid = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
        else if (const char* v = value("VmRSS:")) s.rssBytes = std::strtoull(v, nullptr, 10) * 1024;
        else if (const char* v = value("VmHWM:")) s.peakRssBytes = std::strtoull(v, nullptr, 10) * 1024;
        else if (const char* v = value("VmData:")) s.dataBytes = std::strtoull(v, nullptr, 10) * 1024;
        else if (const char* v = value("VmStk:")) s.stackBytes = std::strtoull(v, nullptr, 10) * 1024;
        else if (const char* v = value("VmPeak:")) s.peakVmBytes = std::strtoull(v, nullptr, 10) * 1024;
    }
    if (!any) return std::nullopt;
    return s;
}

ULONGLONG creationTimeFromStart(unsigned long long startTicks) { return bootFileTime() + ticksTo100ns(startTicks); }

ULONGLONG ticksToFileTimeUnits(unsigned long long ticks) { return ticksTo100ns(ticks); }

std::vector<std::string> processArgv(DWORD pid) {
    std::string raw = readWhole(procPidPath(pid, "cmdline"));
    std::vector<std::string> args;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string processImagePath(DWORD pid) {
    char buf[4096];
    std::string link = procPidPath(pid, "exe");
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    struct stat st {};
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0 &&
        ::stat(path.c_str(), &st) != 0)
        path.resize(path.size() - deleted.size());
    return path;
}

std::optional<ProcessFacts> processFacts(DWORD pid) {
    auto stat = readStatLine(pid);
    auto status = readStatus(pid);
    if (!stat || !status) return std::nullopt;
    return processFactsFrom(pid, *stat, *status);
}

ProcessFacts processFactsFrom(DWORD pid, const StatLine& stat, const StatusFacts& status) {
    ProcessFacts p;
    p.pid = pid;
    p.parentPid = stat.ppid;
    p.threads = stat.threads;
    p.uid = status.uid;
    p.kernelThread = (stat.flags & kPfKthread) != 0;
    p.creationTime = creationTimeFromStart(stat.starttime);
    p.kernelTime = ticksTo100ns(stat.stime);
    p.userTime = ticksTo100ns(stat.utime);
    p.exe = processImagePath(pid);
    if (!p.exe.empty()) {
        p.name = baseName(p.exe);
    } else {
        auto argv = processArgv(pid);
        p.name = !argv.empty() && !argv[0].empty() ? baseName(argv[0]) : stat.comm;
    }
    return p;
}

std::vector<DWORD> listProcessIds() {
    std::vector<DWORD> ids;
    DIR* d = ::opendir(hostProcRoot().c_str());
    if (!d) return ids;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        unsigned long v = std::strtoul(e->d_name, &end, 10);
        if (!end || *end || v == 0 || e->d_name[0] == '\0') continue;
        auto stat = readStatLine(static_cast<DWORD>(v));
        if (!stat || (stat->flags & kPfKthread)) continue;
        ids.push_back(static_cast<DWORD>(v));
    }
    ::closedir(d);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<DWORD> listThreadIds(DWORD pid) {
    std::vector<DWORD> ids;
    std::string dir = procPidPath(pid, "task");
    DIR* d = ::opendir(dir.c_str());
    if (!d) return ids;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        unsigned long v = std::strtoul(e->d_name, &end, 10);
        if (!end || *end || v == 0) continue;
        ids.push_back(static_cast<DWORD>(v));
    }
    ::closedir(d);
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool threadExists(DWORD pid, DWORD tid) {
    struct stat st {};
    std::string p = procPidPath(pid, "task") + "/" + std::to_string(tid);
    return ::stat(p.c_str(), &st) == 0;
}

} // namespace platform
