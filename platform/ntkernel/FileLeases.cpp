// Read leases held by the kernel host on the files whose content it vouches for. A writer's open of
// such a file (or a truncation) breaks the lease: the kernel signals the host (SIGIO) and holds the
// writer until the host gives the lease up, so the host hears of every change before it can happen.
// The host gives a broken lease up as soon as no creation judged by it can still run the bytes it
// vouched for, and any lease after a while unused.
#include "FileLeases.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform::kernel {

namespace {

// At most this many leases are held; past it, the one unused longest is given up.
constexpr size_t kMaxLeases = 1024;
// A lease nobody used for this long is given up (it keeps its file open, and so its filesystem busy).
constexpr auto kIdleLease = std::chrono::seconds(30);
// A broken lease is given up once its users are done, and after this long in any case (its writer
// waits meanwhile). The users of a lease are creations the kernel has let go on: their execs pass the
// write denial of their image within microseconds of their answer.
constexpr auto kBrokenLeaseLimit = std::chrono::seconds(1);

// Where the signal of a broken lease wakes the host; -1 when no leases are held.
std::atomic<int> leaseWakeFd{-1};

void onLeaseBroken(int) {
    const int saved = errno;
    const int fd = leaseWakeFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const uint64_t one = 1;
        (void)!write(fd, &one, sizeof one);
    }
    errno = saved;
}

// The kernel signals the owner of a broken lease, the whole process (any of its threads): the handler
// only wakes the thread that services breaks. Installed once and kept, so that no late signal can end
// the process (the default action of SIGIO).
bool installBreakHandler() {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = onLeaseBroken;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        installed = sigaction(SIGIO, &action, nullptr) == 0;
    });
    return installed;
}

void unlease(const OpenFile& file) { fcntl(file.fd, F_SETLEASE, F_UNLCK); }

} // namespace

OpenFile::~OpenFile() {
    if (fd >= 0) close(fd);
}

bool FileLeases::start(const std::vector<dev_t>& devices) {
    if (!installBreakHandler()) return false;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return false;
    std::lock_guard<std::mutex> guard(lock_);
    devices_ = devices;
    wakeFd_ = fd;
    leaseWakeFd = fd;
    started_ = true;
    return true;
}

void FileLeases::stop() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [key, lease] : files_) unlease(*lease->file);
    for (auto& lease : broken_) unlease(*lease->file);
    files_.clear();
    broken_.clear();
    paths_.clear();
    devices_.clear();
    started_ = false;
    leaseWakeFd = -1;
    if (wakeFd_ >= 0) close(wakeFd_);
    wakeFd_ = -1;
}

bool FileLeases::followsLocked(dev_t device) const {
    return std::find(devices_.begin(), devices_.end(), device) != devices_.end();
}

bool FileLeases::follows(dev_t device) {
    std::lock_guard<std::mutex> guard(lock_);
    return started_ && followsLocked(device);
}

size_t FileLeases::held() {
    std::lock_guard<std::mutex> guard(lock_);
    return files_.size() + broken_.size();
}

OpenFile::Vouch FileLeases::vouch(const std::shared_ptr<OpenFile>& file, const std::string* pathHint, bool hold,
                                  std::shared_ptr<LeasedFile>* held) {
    held->reset();
    // A lease held already on the file the path led to: its status tells it is the same file. The
    // status is read while that lease is held, so it is as good as one read under a lease of our own.
    std::shared_ptr<LeasedFile> known;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!started_) {
            // Nothing vouched for: no host follows any filesystem.
            if (!file->statKnown) file->statKnown = fstat(file->fd, &file->st) == 0;
            return file->vouch = OpenFile::Vouch::Unsupported;
        }
        const auto path = pathHint ? paths_.find(*pathHint) : paths_.end();
        if (path != paths_.end()) {
            const auto found = files_.find(path->second);
            if (found != files_.end()) known = found->second;
        }
    }
    if (known) {
        if (fstat(file->fd, &file->st) != 0) return file->vouch = OpenFile::Vouch::Unsupported;
        file->statKnown = true;
        if (file->st.st_dev == known->st.st_dev && file->st.st_ino == known->st.st_ino) {
            std::lock_guard<std::mutex> guard(lock_);
            if (!known->broken && started_) {
                if (hold) ++known->users;
                known->lastUsed = Clock::now();
                file->generation = known->generation;
                *held = known;
                return file->vouch = OpenFile::Vouch::Held;
            }
        }
    }

    // A lease of our own on this description. The status is read after it: from then on no writer can
    // change the file unheard.
    if (fcntl(file->fd, F_SETLEASE, F_RDLCK) != 0) {
        const int error = errno;
        if (fstat(file->fd, &file->st) == 0) file->statKnown = true;
        // A writer has the file open (a read lease is refused only then); or no lease can be had here.
        file->vouch = error == EAGAIN ? OpenFile::Vouch::Busy : OpenFile::Vouch::Unsupported;
        std::lock_guard<std::mutex> guard(lock_);
        if (!started_ || !file->statKnown || !followsLocked(file->st.st_dev)) file->vouch = OpenFile::Vouch::Unsupported;
        return file->vouch;
    }
    file->statKnown = fstat(file->fd, &file->st) == 0;
    std::shared_ptr<LeasedFile> lease;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!started_ || !file->statKnown || !S_ISREG(file->st.st_mode) || !followsLocked(file->st.st_dev)) {
            unlease(*file);
            return file->vouch = OpenFile::Vouch::Unsupported;
        }
        const auto key = std::make_pair(file->st.st_dev, file->st.st_ino);
        const auto now = Clock::now();
        const auto found = files_.find(key);
        if (found != files_.end()) {
            // Another description of the file holds a lease already (two execs of a new file at once):
            // that one vouches, ours is given up.
            lease = found->second;
            unlease(*file);
        } else {
            if (files_.size() >= kMaxLeases) evictLocked();
            static uint64_t generations = 0;
            lease = std::make_shared<LeasedFile>();
            lease->file = file;
            lease->st = file->st;
            lease->generation = ++generations;
            files_[key] = lease;
        }
        if (pathHint) {
            lease->path = *pathHint;
            if (paths_.size() >= 2 * kMaxLeases) {
                for (auto it = paths_.begin(); it != paths_.end();)
                    it = files_.count(it->second) ? std::next(it) : paths_.erase(it);
            }
            paths_[*pathHint] = key;
        }
        if (hold) ++lease->users;
        lease->lastUsed = now;
        file->generation = lease->generation;
    }
    *held = lease;
    return file->vouch = OpenFile::Vouch::Held;
}

void FileLeases::release(const std::shared_ptr<LeasedFile>& lease) {
    if (!lease) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (lease->users) --lease->users;
    if (!lease->broken || lease->users) return;
    const auto it = std::find(broken_.begin(), broken_.end(), lease);
    if (it == broken_.end()) return; // given up already
    broken_.erase(it);
    unlease(*lease->file);
}

bool FileLeases::stillHeld(const struct stat& st, uint64_t generation) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = files_.find(std::make_pair(st.st_dev, st.st_ino));
    return found != files_.end() && found->second->generation == generation;
}

bool FileLeases::serviceBreaks() {
    uint64_t count;
    while (read(wakeFd_, &count, sizeof count) > 0) {
    }
    std::vector<std::shared_ptr<LeasedFile>> all;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!started_) return false;
        for (auto& [key, lease] : files_) all.push_back(lease);
    }
    // A lease a writer broke no longer reads as a read lease (it shows what it is being broken to).
    std::vector<std::shared_ptr<LeasedFile>> broken;
    for (const auto& lease : all)
        if (fcntl(lease->file->fd, F_GETLEASE) != F_RDLCK) broken.push_back(lease);
    std::lock_guard<std::mutex> guard(lock_);
    const auto now = Clock::now();
    for (const auto& lease : broken) {
        const auto key = std::make_pair(lease->st.st_dev, lease->st.st_ino);
        const auto found = files_.find(key);
        if (found == files_.end() || found->second != lease) continue; // given up meanwhile
        files_.erase(found);
        lease->broken = true;
        lease->brokenAt = now;
        if (lease->users)
            broken_.push_back(lease); // given up when its users are done
        else
            unlease(*lease->file);
    }
    return !broken_.empty();
}

void FileLeases::sweep() {
    std::lock_guard<std::mutex> guard(lock_);
    const auto now = Clock::now();
    for (auto it = files_.begin(); it != files_.end();) {
        if (!it->second->users && now - it->second->lastUsed > kIdleLease) {
            unlease(*it->second->file);
            it = files_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = broken_.begin(); it != broken_.end();) {
        if (now - (*it)->brokenAt > kBrokenLeaseLimit) {
            unlease(*(*it)->file);
            it = broken_.erase(it);
        } else {
            ++it;
        }
    }
}

void FileLeases::evictLocked() {
    auto oldest = files_.end();
    for (auto it = files_.begin(); it != files_.end(); ++it)
        if (!it->second->users && (oldest == files_.end() || it->second->lastUsed < oldest->second->lastUsed)) oldest = it;
    if (oldest == files_.end()) return; // all in use: one more for a while
    unlease(*oldest->second->file);
    files_.erase(oldest);
}

FileLeases& fileLeases() {
    static FileLeases* leases = new FileLeases();
    return *leases;
}

} // namespace platform::kernel
