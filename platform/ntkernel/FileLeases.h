// Open files shared by the kernel objects that read them, and the read leases by which the kernel
// host vouches that a file's content has not changed: while the host holds a read lease on a file,
// nobody can open it for writing (or truncate it) without the host hearing of it first, and the
// writer waits until the host gives the lease up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace platform::kernel {

// One open description of a file: the image of a creation as the kernel host's event source opened
// it, or a file a routine opened by its name. Its handles and sections share it (no duplicate of the
// descriptor); the descriptor is closed when the last of them goes.
struct OpenFile {
    explicit OpenFile(int descriptor) : fd(descriptor) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    const int fd;
    // The file's status, read once (for a vouched file, after its lease was taken: it cannot change
    // while the lease is held). Unknown: read it when asked.
    bool statKnown = false;
    struct stat st {};
    // How its content is vouched for.
    enum class Vouch : uint8_t {
        Unknown,     // not asked yet
        Held,        // a lease of the host's covers it: `generation` names its content
        Busy,        // a writer has it open: its content may change at any moment
        Unsupported, // no lease can be had (a filesystem without leases, or one the host does not follow)
    } vouch = Vouch::Unknown;
    uint64_t generation = 0;
};

// A file the host holds a read lease on.
struct LeasedFile {
    std::shared_ptr<OpenFile> file; // the description that holds the lease
    struct stat st {};              // its status, read under the lease
    uint64_t generation = 0;        // new for every lease taken
    std::string path;               // the path it was reached by, a hint for the next look-up
    unsigned users = 0;             // creations judged by it that may not have passed the kernel's
                                    // write denial of their image yet
    bool broken = false;            // a writer asked for the file: it no longer vouches
    std::chrono::steady_clock::time_point lastUsed, brokenAt;
};

class FileLeases {
public:
    using Clock = std::chrono::steady_clock;

    // Vouches for files on these devices from now on; false (with errno) when the host cannot hear of
    // broken leases.
    bool start(const std::vector<dev_t>& devices);
    // Gives every lease up.
    void stop();
    // Readable when a lease may have been broken (serviceBreaks then reads it).
    int wakeDescriptor() const { return wakeFd_; }
    bool follows(dev_t device);

    // Vouches for the content of `file`: by a lease the host already holds on the same file (found by
    // `pathHint` first, so that a repeated image costs one fstat), or by a new lease taken on `file`.
    // Fills file->st (read after the lease) and file->vouch; with Held, *held is the lease, counted as
    // used until release(). `hold` false: the lease is not counted as used (a stamp asked outside a
    // creation). Busy and Unsupported leave file->st read all the same.
    OpenFile::Vouch vouch(const std::shared_ptr<OpenFile>& file, const std::string* pathHint, bool hold,
                          std::shared_ptr<LeasedFile>* held);
    // A creation judged by the lease has passed the point where the kernel denies writers of its image
    // (or given up): one user less. A broken lease is given up once nobody uses it.
    void release(const std::shared_ptr<LeasedFile>& lease);
    // Whether the lease of that generation on the file still vouches (no writer broke it).
    bool stillHeld(const struct stat& st, uint64_t generation);
    // Finds the leases writers have broken (the host hears of a break by a signal) and gives up those
    // nobody uses any more, so that their writers go on. True when a broken lease is still used: its
    // writer waits until the creations judged by it are known to have passed their image's write denial.
    bool serviceBreaks();
    // Gives up leases unused for a while, and broken ones whose users did not say they were done.
    void sweep();
    size_t held();

private:
    bool followsLocked(dev_t device) const;
    // Under lock_: makes room for one more lease.
    void evictLocked();

    std::mutex lock_;
    std::vector<dev_t> devices_;
    bool started_ = false;
    int wakeFd_ = -1;
    std::map<std::pair<dev_t, ino_t>, std::shared_ptr<LeasedFile>> files_;
    std::map<std::string, std::pair<dev_t, ino_t>> paths_; // hints: the file a path led to last
    std::vector<std::shared_ptr<LeasedFile>> broken_;      // broken, still used
};

FileLeases& fileLeases();

} // namespace platform::kernel
