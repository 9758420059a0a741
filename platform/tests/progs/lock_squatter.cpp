// Test helper, run as another account: what that account can do in the machine root's shared
// folders with plain Linux calls, no Windows call involved. Prints "ready" once it holds what it
// took and keeps it until it is killed; prints "error <errno>" and ends with 1 when it cannot.
//   lock_squatter flock <path>                   exclusive flock (the file opened for reading; made 0666 when missing)
//   lock_squatter ofd <read|write> <path> <start> <length>
//                                                an open-file-description lock, shared (file opened for
//                                                reading) or exclusive (for reading and writing);
//                                                the file is made 0666 when missing
//   lock_squatter link <path> <target>           a symbolic link
//   lock_squatter folder <path>                  a folder with a file in it
//   lock_squatter fifo <path>                    a FIFO
//   lock_squatter junk <path>                    a short file of junk, held with a shared lock
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void holdUntilKilled() {
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
}

int failed() {
    std::printf("error %d\n", errno);
    std::fflush(stdout);
    return 1;
}

int openOrMake(const std::string& path, int access) {
    int fd = ::open(path.c_str(), access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) ::fchmod(fd, 0666);
    }
    return fd;
}

bool ofdLock(int fd, short type, off_t start, off_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string command = argv[1];
    if (command == "flock") {
        int fd = openOrMake(argv[2], O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return failed();
        holdUntilKilled();
    }
    if (command == "ofd" && argc == 6) {
        const bool write = std::string(argv[2]) == "write";
        int fd = openOrMake(argv[3], write ? O_RDWR : O_RDONLY);
        if (fd < 0 || !ofdLock(fd, write ? F_WRLCK : F_RDLCK, std::atoll(argv[4]), std::atoll(argv[5])))
            return failed();
        holdUntilKilled();
    }
    if (command == "link" && argc == 4) {
        if (::symlink(argv[3], argv[2]) != 0) return failed();
        holdUntilKilled();
    }
    if (command == "folder") {
        if (::mkdir(argv[2], 0755) != 0) return failed();
        int fd = ::open((std::string(argv[2]) + "/inside").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return failed();
        holdUntilKilled();
    }
    if (command == "fifo") {
        if (::mkfifo(argv[2], 0666) != 0) return failed();
        holdUntilKilled();
    }
    if (command == "junk") {
        int fd = ::open(argv[2], O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 || ::write(fd, "junk", 4) != 4 || !ofdLock(fd, F_RDLCK, 0, 0) || ::flock(fd, LOCK_SH) != 0)
            return failed();
        holdUntilKilled();
    }
    return 2;
}
