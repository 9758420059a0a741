// Benchmark equipment: what a long-running program started (a kernel host, an agent service, a
// machine root) must not outlive it when it is interrupted. While an OnTermination lives, SIGINT,
// SIGTERM, SIGHUP or SIGPIPE run its clean-up (with those of every other living one, the latest first) on a
// thread of their own, and then end the process with 128 + the signal's number. From the signal
// on, the program's standard output goes nowhere: what its other threads still print is not a
// figure.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class OnTermination {
public:
    explicit OnTermination(std::function<void()> cleanup);
    // A folder removed once the process has ended on such a signal: a process of its own waits for
    // that end, detaches the filesystems mounted at `mounts` (inside the folder) and removes the
    // folder's tree, so that nothing of this process can make its files again meanwhile.
    OnTermination(std::string folder, std::vector<std::string> mounts);
    // Drops the clean-up: what it undoes has been undone in order.
    ~OnTermination();
    OnTermination(const OnTermination&) = delete;
    OnTermination& operator=(const OnTermination&) = delete;

private:
    unsigned long id_;
};

} // namespace testsupport
