// Test equipment: a child process whose output the test reads line by line, with time limits on
// every wait, so that a child that hangs fails the test instead of blocking it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    struct Options {
        bool captureOutput = true;        // standard output and error into a pipe read by readLine
        std::optional<uid_t> user;        // run as this user (and group), e.g. nobody; needs root (the
                                          // program runs from where that user can reach it:
                                          // runnableByAnyAccount)
        std::optional<gid_t> group;
    };
    // argv[0] is the program's path.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    // Kills (SIGKILL) and reaps a child that is still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line of output without its line end; nullopt when none comes in time or the
    // output ended.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Reads lines until one equals `line`; false when it does not come in time.
    bool waitForLine(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Everything the child wrote so far and until its output ends (waits at most the time-out).
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // The child's wait status once it ended; nullopt while it is still running after the time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void signal(int sig);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

// The uid and gid of "nobody".
uid_t nobodyUid();
gid_t nobodyGid();

// The number of the system call the process is in, as /proc/<pid>/syscall shows it; -1 while it runs
// in user space, or when it is gone.
long systemCallOf(pid_t pid);

} // namespace testsupport
