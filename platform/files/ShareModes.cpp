#include "files/ShareModes.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "win/errors.h"
#include "win/files.h"

namespace platform {

namespace {

// Six ranges of 2^48 bytes from 2^62 on, far beyond any file's data and below the largest offset:
// 0 to 2 what an open does (read, write, delete), 3 to 5 what it denies.
constexpr off_t kRangesStart = off_t(1) << 62;
constexpr off_t kRangeLength = off_t(1) << 48;
constexpr int kDoes = 0;
constexpr int kDenies = 3;
// Opens that find their bytes or a conflict taken by an open racing with them try again this often.
constexpr int kAttempts = 8;

off_t rangeStart(int range) { return kRangesStart + range * kRangeLength; }

bool lockByte(int fd, short type, off_t offset) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = 1;
    while (::fcntl(fd, F_OFD_SETLK, &fl) != 0)
        if (errno != EINTR) return false;
    return true;
}

// Whether another open file description holds a lock anywhere in the range.
bool heldByOthers(int fd, int range) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = rangeStart(range);
    fl.l_len = kRangeLength;
    return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

off_t randomSlot() {
    uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value)
        value = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(::clock());
    return static_cast<off_t>(value % static_cast<uint64_t>(kRangeLength));
}

// The ranges an open locks, and the ranges whose locks it conflicts with.
struct Ranges {
    bool mine[6] = {};
    bool conflicting[6] = {};
};

Ranges rangesOf(const ShareRequest& r) {
    const bool does[3] = {r.read, r.write, r.del};
    const bool denies[3] = {!r.shareRead, !r.shareWrite, !r.shareDelete};
    Ranges out;
    for (int i = 0; i < 3; ++i) {
        out.mine[kDoes + i] = does[i];
        out.mine[kDenies + i] = denies[i];
        out.conflicting[kDenies + i] = does[i]; // somebody denies what it does
        out.conflicting[kDoes + i] = denies[i]; // somebody does what it denies
    }
    return out;
}

bool conflicts(int fd, const Ranges& ranges) {
    for (int range = 0; range < 6; ++range)
        if (ranges.conflicting[range] && heldByOthers(fd, range)) return true;
    return false;
}

void unlockSlot(int fd, const Ranges& ranges, off_t slot) {
    for (int range = 0; range < 6; ++range)
        if (ranges.mine[range]) lockByte(fd, F_UNLCK, rangeStart(range) + slot);
}

// Lets a racing open finish: a yield, then sleeps of 0.1 ms, 0.2 ms, ...
void backOff(int attempt) {
    if (attempt == 0) {
        ::sched_yield();
        return;
    }
    struct timespec ts {0, 100000L << (attempt - 1)};
    ::nanosleep(&ts, nullptr);
}

// Takes the bytes of one open: checks for conflicts, takes the bytes, and checks again, so that of
// two opens that race at least one sees the other. Never waits for a lock. On a file system that
// keeps no such locks (a pseudo file system), share modes are not enforced.
DWORD takeSlot(int fd, const ShareRequest& request, off_t& slotOut) {
    const Ranges ranges = rangesOf(request);
    const int access = ::fcntl(fd, F_GETFL) & O_ACCMODE;
    // A shared lock needs a descriptor open for reading, an exclusive one for writing; either kind
    // shows in the other opens' checks.
    const short type = access == O_WRONLY ? F_WRLCK : F_RDLCK;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (conflicts(fd, ranges)) return ERROR_SHARING_VIOLATION;
        const off_t slot = randomSlot();
        bool taken = true;
        for (int range = 0; range < 6 && taken; ++range)
            if (ranges.mine[range]) taken = lockByte(fd, type, rangeStart(range) + slot);
        if (!taken && errno != EAGAIN && errno != EACCES) {
            unlockSlot(fd, ranges, slot);
            slotOut = slot;
            return ERROR_SUCCESS;
        }
        if (taken && !conflicts(fd, ranges)) {
            slotOut = slot;
            return ERROR_SUCCESS;
        }
        unlockSlot(fd, ranges, slot);
        backOff(attempt);
    }
    return ERROR_SHARING_VIOLATION;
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

DWORD ShareLock::acquire(int fd, const struct stat&, const ShareRequest& request, std::unique_ptr<ShareLock>& out) {
    out.reset();
    if (!request.matters()) return ERROR_SUCCESS;
    off_t slot = 0;
    DWORD e = takeSlot(fd, request, slot);
    if (e == ERROR_SUCCESS) out.reset(new ShareLock(slot));
    return e;
}

DWORD ShareLock::withDeleteAccess(const std::string& path, const struct stat& st, const std::function<DWORD()>& action) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return action(); // links, devices: no share modes
    const int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
    int fd = ::open(path.c_str(), O_RDONLY | flags);
    if (fd < 0 && !S_ISDIR(st.st_mode)) fd = ::open(path.c_str(), O_WRONLY | flags);
    if (fd < 0) return action();
    ShareRequest deleting;
    deleting.del = deleting.shareRead = deleting.shareWrite = deleting.shareDelete = true;
    off_t slot = 0;
    DWORD e = takeSlot(fd, deleting, slot);
    if (e == ERROR_SUCCESS) e = action();
    ::close(fd); // lets the bytes go
    return e;
}

} // namespace platform
