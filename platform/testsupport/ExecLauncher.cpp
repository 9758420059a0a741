/*
 * Runs the exec_launcher helper as a child joined by two pipes, writes one-line commands to its
 * standard input and reads one answer line per command from its standard output. command writes
 * the whole line, then reads into buffer_ until a line end and parses the measured time and wait
 * status from it; the constructor's first command checks that the launcher answers. renewFileEnd
 * rewrites a file's last 16 bytes in place with a value of this process and a given number.
 */
#include "platform/testsupport/ExecLauncher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/testsupport/TestRoot.h"

extern char** environ;

namespace testsupport {

ExecLauncher::ExecLauncher() {
    // Built before fork, so the child needs no allocation between fork and execve.
    const std::string program = binPath("exec_launcher");
    int input[2], output[2];
    // On any failure before fork pid_ stays -1 and started() reports false.
    if (pipe2(input, O_CLOEXEC) != 0) return;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(input[0], 0);
        // Copies made by dup2 lack close-on-exec, so standard input and output survive execve
        // while the other pipe ends close.
        dup2(output[1], 1);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("serve"), nullptr};
        execve(argv[0], argv, environ);
        _exit(127);
    }
    // The parent drops the child's ends: the launcher then sees end of file when in_ closes, and
    // read returns 0 if the launcher dies.
    close(input[0]);
    close(output[1]);
    if (pid < 0) {
        close(input[1]);
        close(output[0]);
        return;
    }
    pid_ = pid;
    in_ = input[1];
    out_ = output[0];
    // Answered once the launcher runs (its image in place, not this program's copy).
    if (command("n\n", nullptr) < 0) {
        // Reaped so that a launcher that never answered leaves no zombie.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

ExecLauncher::~ExecLauncher() {
    // Input is closed before the kill, so the launcher may already see end of file.
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

double ExecLauncher::exec(const std::string& program, int* status) { return command("x " + program + "\n", status); }

double ExecLauncher::execThroughLoader(const std::string& loader, const std::string& program, int* status) {
    return command("l " + loader + " " + program + "\n", status);
}

double ExecLauncher::command(const std::string& line, int* status) {
    if (pid_ <= 0) return -1;
    // Writes until the whole line is out, retrying on EINTR and after short writes.
    for (size_t written = 0; written < line.size();) {
        const ssize_t n = write(in_, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        written += static_cast<size_t>(n);
    }
    for (;;) {
        const size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            double microseconds = -1;
            int waitStatus = -1;
            // An answer such as "1523.5 0" gives 1523.5 microseconds and status 0; a malformed
            // line gives -1, yet it is still consumed so the next command reads its own answer.
            if (sscanf(buffer_.c_str(), "%lf %d", &microseconds, &waitStatus) != 2) microseconds = -1;
            buffer_.erase(0, end + 1);
            // status gets -1 unless both fields were parsed.
            if (status) *status = waitStatus;
            return microseconds;
        }
        // A program that hangs is the benchmark's fault to see, not to wait for for ever.
        pollfd p{out_, POLLIN, 0};
        // The 60-second limit applies to each wait for data, not to the whole command.
        const int ready = poll(&p, 1, 60000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        char chunk[256];
        const ssize_t n = read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // End of file means the launcher has gone.
        if (n <= 0) return -1;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

bool renewFileEnd(const std::string& file, unsigned long long number) {
    // Computed once, on the first call, from the clock and the process id, so separate processes
    // write different bytes while calls within one process differ only in number.
    static const unsigned long long nonce = [] {
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        return (static_cast<unsigned long long>(t.tv_sec) << 32) ^ static_cast<unsigned long long>(t.tv_nsec) ^
               (static_cast<unsigned long long>(getpid()) << 16) ^ 0x5a5a000000000000ull;
    }();
    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool written = false;
    // Files shorter than 16 bytes are left alone and false is returned.
    if (fstat(fd, &st) == 0 && st.st_size >= 16) {
        const unsigned long long bytes[2] = {nonce, number};
        // pwrite at size minus 16 keeps the size; the two values go in host byte order, this
        // process's value first.
        written = pwrite(fd, bytes, sizeof bytes, st.st_size - 16) == static_cast<ssize_t>(sizeof bytes);
    }
    close(fd);
    return written;
}

} // namespace testsupport
