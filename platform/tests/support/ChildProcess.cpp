#include "support/ChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace testsupport {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, std::optional<uid_t> runAsUid,
                           const std::vector<std::string>& extraEnv) {
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return;
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        return;
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        for (auto& e : extraEnv) ::putenv(const_cast<char*>(e.c_str()));
        if (runAsUid) {
            gid_t gid = *runAsUid == kNobody ? 65534 : *runAsUid;
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(*runAsUid) != 0) ::_exit(120);
        }
        ::execv(args[0], args.data());
        ::_exit(121);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
    pid_ = pid;
    if (pid > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

ChildProcess::~ChildProcess() {
    closeStdin();
    if (pid_ > 0 && !reaped_) wait(10000);
    if (out_ >= 0) ::close(out_);
    if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<std::string> ChildProcess::readLine(int timeoutMs) {
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
        char buf[256];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

void ChildProcess::closeStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

std::optional<int> ChildProcess::wait(int timeoutMs) {
    if (pid_ <= 0) return std::nullopt;
    pollfd p{pidfd_, POLLIN, 0};
    if (pidfd_ >= 0 && ::poll(&p, 1, timeoutMs) <= 0) ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
    }
    reaped_ = true;
    if (p.revents == 0 && pidfd_ >= 0) return std::nullopt;
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

} // namespace testsupport
