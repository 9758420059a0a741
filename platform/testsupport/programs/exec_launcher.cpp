// A small parent for the benchmarks' execs: what starts programs on a machine is a shell or a
// service of a few dozen kilobytes, not a benchmark of many megabytes, and whatever looks at a new
// process's parent (its image read and hashed) should find one of that size. Uses the C library only.
//
//   exec_launcher serve
//       Reads commands from standard input, one a line, and answers each with one line:
//         x <program>           runs the program (vfork + exec, no arguments) and waits for it
//         l <loader> <program>  runs the program through the dynamic loader started directly
//       answer: "<microseconds from vfork to the child's end> <wait status>" ("0.000 -1" for any
//       other line). Ends at the end of its input. Without commands it only waits: a live parent
//       process of a small image.
//   exec_launcher burst <count> <program>...
//       Runs the programs in turn, <count> execs in all, as fast as they go, each with new content:
//       before each exec the last 16 bytes of its file are written with a number of this burst
//       (the file's size unchanged), so no two execs show the same digest. A file that is still
//       kept from writes after its last run (the kernel frees a program's file with the last hold
//       on that run's address space, which a reader of the process's /proc files may have taken)
//       is written again after short pauses, for up to 2 s. Prints "<execs> <seconds> <failed
//       execs> <rewrites that waited> <longest wait in seconds>" at the end; the first failures are
//       told on standard error.
// It ends with its parent.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

double nowSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// vfork + exec of the program (through the loader when given) and the wait for its end.
int run(const char* program, const char* loader, double* microseconds) {
    const double start = nowSeconds();
    const pid_t pid = vfork();
    if (pid == 0) {
        if (loader)
            execl(loader, loader, program, static_cast<char*>(nullptr));
        else
            execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    if (pid > 0)
        while (waitpid(pid, &status, 0) < 0) {
        }
    *microseconds = (nowSeconds() - start) * 1e6;
    return status;
}

int serve() {
    char line[8192];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = '\0';
        double microseconds = 0;
        int status = -1;
        if (line[0] == 'x' && line[1] == ' ') {
            status = run(line + 2, nullptr, &microseconds);
        } else if (line[0] == 'l' && line[1] == ' ') {
            char* program = strchr(line + 2, ' ');
            if (program) {
                *program++ = '\0';
                status = run(program, line + 2, &microseconds);
            }
        }
        printf("%.3f %d\n", microseconds, status);
        fflush(stdout);
    }
    return 0;
}

// Writes the 16 bytes at the end of the file: the burst's nonce and the exec's number. 0, or the
// error (EINVAL for a file shorter than 16 bytes).
int renew(const char* file, unsigned long long nonce, unsigned long long number) {
    const int fd = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    int error = EINVAL;
    if (fstat(fd, &st) == 0 && st.st_size >= 16) {
        unsigned long long bytes[2] = {nonce, number};
        const ssize_t n = pwrite(fd, bytes, sizeof bytes, st.st_size - 16);
        error = n == static_cast<ssize_t>(sizeof bytes) ? 0 : n < 0 ? errno : EIO; // a short write sets no errno
    }
    close(fd);
    return error;
}

int burst(long count, char** programs, int programCount) {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    const unsigned long long nonce =
        (static_cast<unsigned long long>(t.tv_sec) << 32) ^ static_cast<unsigned long long>(t.tv_nsec) ^
        (static_cast<unsigned long long>(getpid()) << 16);
    long failed = 0, waited = 0;
    double longestWait = 0;
    const double start = nowSeconds();
    for (long i = 0; i < count; ++i) {
        const char* program = programs[i % programCount];
        double microseconds;
        int error = renew(program, nonce, static_cast<unsigned long long>(i));
        if (error == ETXTBSY) {
            ++waited;
            const double from = nowSeconds();
            while (error == ETXTBSY && nowSeconds() - from < 2.0) {
                usleep(100);
                error = renew(program, nonce, static_cast<unsigned long long>(i));
            }
            const double waitedFor = nowSeconds() - from;
            if (waitedFor > longestWait) longestWait = waitedFor;
        }
        if (error != 0) {
            if (++failed <= 10) fprintf(stderr, "exec_launcher: exec %ld: %s not written: %s\n", i, program, strerror(error));
            continue;
        }
        const int status = run(program, nullptr, &microseconds);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            if (++failed <= 10)
                fprintf(stderr, "exec_launcher: exec %ld of %s: %s %d\n", i, program,
                        WIFSIGNALED(status) ? "killed by signal" : "exit status",
                        WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
        }
    }
    printf("%ld %.6f %ld %ld %.6f\n", count, nowSeconds() - start, failed, waited, longestWait);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 1; // the parent is gone already
    if (argc >= 2 && strcmp(argv[1], "serve") == 0) return serve();
    if (argc >= 4 && strcmp(argv[1], "burst") == 0) return burst(atol(argv[2]), argv + 3, argc - 3);
    fprintf(stderr, "usage: exec_launcher serve | exec_launcher burst <count> <program>...\n");
    return 2;
}
