// A helper process for the platform tests: started with pipes on its standard input and output,
// optionally as another user, waited for with a time-out.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    // Starts argv (argv[0] a path); runAsUid switches the child to that user (root only).
    explicit ChildProcess(const std::vector<std::string>& argv, std::optional<uid_t> runAsUid = std::nullopt,
                          const std::vector<std::string>& extraEnv = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // One line of the child's output without its line feed; nullopt at end of output or time-out.
    std::optional<std::string> readLine(int timeoutMs = 10000);
    void closeStdin();
    // The exit code; nullopt when the child did not end in time (it is then killed).
    std::optional<int> wait(int timeoutMs = 10000);

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    bool reaped_ = false;
};

constexpr uid_t kNobody = 65534;

} // namespace testsupport
