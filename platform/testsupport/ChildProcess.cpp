/*
 * Starts a program in a forked child, optionally with its standard output and error sent into one
 * pipe and under another user and group, then lets the test read that output line by line and wait
 * for the child's end, each call bounded by a deadline. readLine keeps bytes past the last line
 * end in buffer_, and waitForLine and readAll build on it, giving each readLine only the time
 * their own deadline leaves. wait stores the wait status in status_, which keeps signal and the
 * destructor away from a pid already reaped. Free helpers look up the nobody ids and read a
 * process's current system call from /proc.
 */
#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/TestRoot.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {
using Clock = std::chrono::steady_clock;

// Clamps at 0 so that a passed deadline makes poll return at once; a negative timeout would make
// poll wait for ever.
int msUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}
} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
    // A copy, because args[0] may be replaced while the caller's vector stays as it is.
    std::vector<std::string> args = argv;
    // Another account runs the program from where it can reach it.
    if (options.user && !args.empty()) args[0] = runnableByAnyAccount(args[0]);
    std::vector<char*> raw;
    // The pointers point into args, which lives until execve in the child; the trailing nullptr
    // ends the vector as execve requires.
    for (auto& a : args) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (options.captureOutput && ::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (options.captureOutput) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
        }
        if (options.user) {
            // Without a group, the user's id number is used as the group id.
            gid_t g = options.group.value_or(*options.user);
            // Groups change first, while the process still has root; once setresuid drops it, they
            // could no longer change. Exit code 126 tells a failed identity switch apart from a
            // failed execve (127).
            if (::setgroups(0, nullptr) != 0 || ::setresgid(g, g, g) != 0 ||
                ::setresuid(*options.user, *options.user, *options.user) != 0)
                ::_exit(126);
        }
        ::execve(raw[0], raw.data(), environ);
        ::_exit(127);
    }
    // Closing the write end here lets read report end of file once the child's copies are closed.
    if (options.captureOutput) {
        ::close(fds[1]);
        out_ = fds[0];
    }
    pid_ = pid;
}

ChildProcess::~ChildProcess() {
    // Only a child not yet reaped is killed; waitpid is retried on EINTR so no zombie stays
    // behind.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    if (out_ >= 0) ::close(out_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            // The line end is stripped first: a buffer of "ok\r\nnext" yields "ok" and keeps
            // "next".
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (out_ < 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        int r = ::poll(&p, 1, msUntil(deadline));
        // On EINTR the loop polls again with the time that is left.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char chunk[4096];
        ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes (end of file) or a read error closes the pipe; a last partial line is
        // returned once, and later calls get nullopt.
        if (n <= 0) {
            ::close(out_);
            out_ = -1;
            if (buffer_.empty()) return std::nullopt;
            std::string rest;
            rest.swap(buffer_);
            return rest;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

bool ChildProcess::waitForLine(const std::string& line, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // All calls share one deadline, so the timeout bounds the whole search; lines that do not
        // match are consumed.
        auto l = readLine(std::chrono::milliseconds(msUntil(deadline)));
        if (!l) return false;
        if (*l == line) return true;
    }
}

std::string ChildProcess::readAll(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::string all;
    while (auto l = readLine(std::chrono::milliseconds(msUntil(deadline)))) all += *l + "\n";
    return all;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int st = 0;
        // Polled with WNOHANG every 5 ms instead of blocking, so the timeout holds; 0 or -1 both
        // count as not yet ended.
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            return status_;
        }
        // Checked after one attempt, so a zero timeout still reaps a child that has already ended.
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

uid_t nobodyUid() {
    struct passwd* pw = ::getpwnam("nobody");
    // When no such account exists, a fixed fallback id is returned.
    return pw ? pw->pw_uid : 65534;
}

gid_t nobodyGid() {
    struct group* gr = ::getgrnam("nogroup");
    return gr ? gr->gr_gid : 65534;
}

long systemCallOf(pid_t pid) {
    long number = -1;
    // Only the first field of the line, the system call number, is read; the rest of the line is
    // ignored.
    std::istringstream(readFile("/proc/" + std::to_string(pid) + "/syscall")) >> number;
    return number;
}

} // namespace testsupport
