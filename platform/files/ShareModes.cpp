#include "files/ShareModes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "win/errors.h"
#include "win/files.h"
#include "host/machine.h"

namespace platform {

namespace {

// Byte offsets in a lock file.
constexpr off_t kGate = 0;
constexpr off_t kDoes = 1;   // + 0 read, 1 write, 2 delete
constexpr off_t kDenies = 4; // + 0 read, 1 write, 2 delete
constexpr off_t kBytes = 7;

bool lockRange(int fd, short type, off_t start, off_t len, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Whether another open file description holds a lock on the byte.
bool heldByOthers(int fd, off_t start, off_t len) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

std::string lockFolder() { return rootPath("locks"); }

std::string lockPath(const struct stat& st) {
    char name[64];
    std::snprintf(name, sizeof name, "/%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return lockFolder() + name;
}

// Opens the file's lock file and takes its gate. Returns -1 when the machine has no place for
// lock files that this process may use (share modes are then not enforced for it). The folder is
// writable by every user, so a name found there is never followed and is taken only when it is a
// plain file with no other name; anything else is removed (when we may) and made again.
int openGated(const std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0 && errno == ENOENT) {
                std::string folder = lockFolder();
                if (::mkdir(folder.c_str(), 01777) == 0) ::chmod(folder.c_str(), 01777);
                fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            }
            if (fd < 0 && errno == EEXIST) continue; // made by another open meanwhile
        }
        if (fd < 0) {
            if (errno == ELOOP && ::unlink(path.c_str()) == 0) continue; // a symbolic link
            return -1;
        }
        struct stat a {};
        if (::fstat(fd, &a) != 0 || !S_ISREG(a.st_mode) || a.st_nlink > 1) {
            ::close(fd);
            if (::unlink(path.c_str()) == 0) continue;
            return -1;
        }
        ::fchmod(fd, 0666); // any user of the machine takes part (fails harmlessly when not ours)
        if (!lockRange(fd, F_WRLCK, kGate, 1, true)) {
            ::close(fd);
            return -1;
        }
        // The last holder removes the file; make sure the name still leads to the file we locked.
        struct stat b {};
        if (::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev)
            return fd;
        ::close(fd);
    }
    return -1;
}

// With the gate held: removes the lock file when no other open holds anything, then lets the gate go.
void closeGated(int fd, const std::string& path) {
    if (!heldByOthers(fd, kDoes, kBytes - kDoes)) ::unlink(path.c_str());
    ::close(fd);
}

} // namespace

ShareRequest shareRequest(ACCESS_MASK access, DWORD shareMode) {
    ShareRequest r;
    r.read = (access & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
    r.write = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    r.del = (access & DELETE) != 0;
    r.shareRead = (shareMode & FILE_SHARE_READ) != 0;
    r.shareWrite = (shareMode & FILE_SHARE_WRITE) != 0;
    r.shareDelete = (shareMode & FILE_SHARE_DELETE) != 0;
    return r;
}

DWORD ShareLock::acquire(const struct stat& st, const ShareRequest& request, std::unique_ptr<ShareLock>& out) {
    out.reset();
    if (!request.matters()) return ERROR_SUCCESS;
    std::string path = lockPath(st);
    int fd = openGated(path);
    if (fd < 0) return ERROR_SUCCESS;
    const bool does[3] = {request.read, request.write, request.del};
    const bool denies[3] = {!request.shareRead, !request.shareWrite, !request.shareDelete};
    for (int i = 0; i < 3; ++i) {
        if ((does[i] && heldByOthers(fd, kDenies + i, 1)) || (denies[i] && heldByOthers(fd, kDoes + i, 1))) {
            closeGated(fd, path);
            return ERROR_SHARING_VIOLATION;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (does[i]) lockRange(fd, F_RDLCK, kDoes + i, 1, false);
        if (denies[i]) lockRange(fd, F_RDLCK, kDenies + i, 1, false);
    }
    lockRange(fd, F_UNLCK, kGate, 1, false);
    out.reset(new ShareLock(fd, path));
    return ERROR_SUCCESS;
}

ShareLock::~ShareLock() {
    // Take the gate again so that the file is not removed under an open being checked.
    lockRange(fd_, F_WRLCK, kGate, 1, true);
    lockRange(fd_, F_UNLCK, kDoes, kBytes - kDoes, false);
    closeGated(fd_, path_);
}

DWORD ShareLock::withDeleteAccess(const struct stat& st, const std::function<DWORD()>& action) {
    std::string path = lockPath(st);
    struct stat ls {};
    if (::lstat(path.c_str(), &ls) != 0) return action(); // nothing holds the file open with share modes
    int fd = openGated(path);
    if (fd < 0) return action();
    DWORD e = heldByOthers(fd, kDenies + 2, 1) ? static_cast<DWORD>(ERROR_SHARING_VIOLATION) : action();
    closeGated(fd, path);
    return e;
}

} // namespace platform
