// Named kernel objects: one backing file per name under <root>/objects. The file holds a header
// (kind, size, the object's security descriptor), the state block of events and mutexes, and the
// data of sections from offset 4096.
//
// The folder is shared by every account of the machine, so nothing in it may let one account make
// another wait, or fail for ever:
// - There is no folder-wide lock. A new object is made whole under a private temporary name and
//   published under its own name in one step, a rename that never replaces: whoever publishes first
//   has made the object, the other opens it.
// - Every process that holds an object holds a shared open-file-description lock on its backing
//   file. A file nobody holds is what ended processes left behind: it is removed (by whoever may)
//   and the name made afresh. The remover's exclusive lock is the only other lock: it is taken
//   without waiting and needs the file open for writing, so an account that may only read an object
//   cannot take it. A file that stays locked exclusively longer than a remover needs has no holder
//   either (a shared lock cannot coexist with it): it is removed like a stale one.
// - Whatever else lies under an object's name (a link, a folder, a file that is not a published
//   object) was planted there: it is removed, by whoever may.
#include "objects/NamedObjects.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "security/SecurityInternal.h"
#include "win/errors.h"
#include "win/handles.h"
#include "host/machine.h"
#include "host/text.h"
#include "host/errors.h"
#include "shared/Hex.h"

namespace platform {

namespace {

constexpr uint32_t kMagic = 0x4A424F4Bu;
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 4096;
constexpr size_t kSdMax = 2048;
constexpr size_t kStateOffset = 2560;

struct Header {
    uint32_t magic;
    uint32_t version;
    uint32_t kind;
    uint32_t ready; // set last: an opener never sees a half-made object
    uint64_t sectionSize;
    uint32_t sdLength;
    uint32_t reserved;
    uint8_t sd[kSdMax];
};
static_assert(sizeof(Header) <= kStateOffset);
static_assert(sizeof(MutexState) + kStateOffset <= kHeaderSize);

Header* headerOf(void* p) { return static_cast<Header*>(p); }

// Rights that change the object's state, so that a handle granting them needs a writable mapping.
ACCESS_MASK writingRights(NamedKind kind, const Header* h) {
    switch (kind) {
    case NamedKind::Event: {
        const auto* state = reinterpret_cast<const EventState*>(reinterpret_cast<const uint8_t*>(h) + kStateOffset);
        // Waiting on an auto-reset event consumes its signal.
        return EVENT_MODIFY_STATE | (state->manualReset ? 0 : SYNCHRONIZE);
    }
    case NamedKind::Mutex: return SYNCHRONIZE | MUTEX_MODIFY_STATE; // acquiring writes the owner
    case NamedKind::Section: return SECTION_MAP_WRITE | SECTION_EXTEND_SIZE;
    }
    return 0;
}

ACCESS_MASK writingRightsOfNew(NamedKind kind, bool manualResetEvent) {
    switch (kind) {
    case NamedKind::Event: return EVENT_MODIFY_STATE | (manualResetEvent ? 0 : SYNCHRONIZE);
    case NamedKind::Mutex: return SYNCHRONIZE | MUTEX_MODIFY_STATE;
    case NamedKind::Section: return SECTION_MAP_WRITE | SECTION_EXTEND_SIZE;
    }
    return 0;
}

// The object name as a file name: "Global\" and "Local\" name the one namespace of the machine;
// bytes outside [A-Za-z0-9._-] are written as %XX.
std::optional<std::string> fileNameOf(const std::wstring& name, DWORD* error) {
    std::wstring n = name;
    for (const wchar_t* prefix : {L"Global\\", L"Local\\"}) {
        const size_t len = std::wcslen(prefix);
        if (n.size() >= len && platform::iequals(std::wstring_view(n).substr(0, len), prefix)) {
            n = n.substr(len);
            break;
        }
    }
    if (n.empty()) {
        *error = ERROR_INVALID_NAME;
        return std::nullopt;
    }
    if (n.size() > MAX_PATH) {
        *error = ERROR_FILENAME_EXCED_RANGE;
        return std::nullopt;
    }
    if (n.find(L'\\') != std::wstring::npos) {
        *error = ERROR_PATH_NOT_FOUND; // no other namespaces exist
        return std::nullopt;
    }
    std::string utf8 = wideToUtf8(n), out;
    for (unsigned char c : utf8) {
        if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            hex::appendDigits(out, c, 2, hex::Case::Upper);
        }
    }
    if (out[0] == '.') out = "%2E" + out.substr(1);
    return out;
}

bool ensureFolder(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (::mkdir(folder.c_str(), 01777) != 0 && errno != EEXIST) return false;
    ::chmod(folder.c_str(), 01777); // everybody creates objects; only owners remove their files
    return true;
}

// The byte of a backing file whose shared lock marks a holder of the object.
constexpr off_t kHolderByte = 0;
// How many times an opener finds a file locked exclusively before it takes the lock for one that
// no remover holds (a remover holds it for two system calls); see backOff.
constexpr int kExclusiveLockPatience = 10;
// Retries of one open or create: each follows somebody else's progress (a removal, a publication).
constexpr int kMaxAttempts = 100;

// Takes an open-file-description lock on the holder byte without waiting.
bool lockHolderByte(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = kHolderByte;
    fl.l_len = 1;
    while (::fcntl(fd, F_OFD_SETLK, &fl) != 0)
        if (errno != EINTR) return false;
    return true;
}

// Whether another open file description holds a lock on the holder byte.
bool heldByOthers(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kHolderByte;
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// Whether the name still leads to the open file (not replaced, not removed).
bool stillNamed(int fd, const std::string& path) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the open file's name when it still leads to that file.
bool removeIfStillNamed(int fd, const std::string& path) { return stillNamed(fd, path) && ::unlink(path.c_str()) == 0; }

std::string randomHex() {
    uint64_t value = 0;
    if (::getentropy(&value, sizeof value) != 0)
        value = static_cast<uint64_t>(::getpid()) << 32 ^ static_cast<uint64_t>(::time(nullptr)) ^
                reinterpret_cast<uintptr_t>(&value);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Removes what was planted under an object's name: a link, a folder (moved aside when it is not
// empty), a device node or socket. False when this account may not.
bool removePlanted(const std::string& folder, const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    if (::rmdir(path.c_str()) == 0) return true;
    return ::rename(path.c_str(), (folder + "/.planted-" + randomHex()).c_str()) == 0;
}

// Waits a little for a remover to finish: a few yields, then sleeps that double up to 8 ms.
void backOff(int attempt) {
    if (attempt <= 3) {
        ::sched_yield();
        return;
    }
    struct timespec ts {0, std::min<long>(1000000L << (attempt - 4), 8000000L)};
    ::nanosleep(&ts, nullptr);
}

// Holders already open in this process, by file path, so that one object has one mapping.
std::mutex g_cacheMutex;
std::map<std::string, std::weak_ptr<NamedHolder>>& holderCache() {
    static auto* m = new std::map<std::string, std::weak_ptr<NamedHolder>>();
    return *m;
}

void rememberHolder(const std::string& path, const std::shared_ptr<NamedHolder>& holder) {
    std::lock_guard<std::mutex> g(g_cacheMutex);
    auto& cache = holderCache();
    for (auto it = cache.begin(); it != cache.end();) it = it->second.expired() ? cache.erase(it) : std::next(it);
    cache[path] = holder;
}

} // namespace

struct NamedObjectAccess {
    static std::shared_ptr<NamedHolder> make(int fd, void* header, bool writable, const std::wstring& name,
                                             const std::string& path) {
        auto h = std::make_shared<NamedHolder>();
        h->path_ = path;
        h->fd_ = fd;
        h->header_ = header;
        h->writable_ = writable;
        h->name_ = name;
        return h;
    }
    static void* header(const NamedHolder& h) { return h.header_; }
};

NamedHolder::~NamedHolder() {
    if (kept_) return; // a mutex owned by a thread of ours stays mapped and held
    if (header_) ::munmap(header_, kHeaderSize);
    if (fd_ < 0) return;
    // The last holder takes the name with it, as the last handle destroys an object on Windows: the
    // file of an object that nobody holds any more is not found, so nobody can bring it back to
    // life by locking it. (A holder that ended without closing leaves the file to the next opener.)
    if (!path_.empty() && lockHolderByte(fd_, F_WRLCK)) removeIfStillNamed(fd_, path_);
    ::close(fd_);
}

void* NamedHolder::state() { return static_cast<uint8_t*>(header_) + kStateOffset; }

uint64_t NamedHolder::sectionSize() const { return headerOf(header_)->sectionSize; }

std::vector<uint8_t> NamedHolder::securityDescriptor() const {
    const Header* h = headerOf(header_);
    size_t n = std::min<size_t>(h->sdLength, kSdMax);
    return std::vector<uint8_t>(h->sd, h->sd + n);
}

uint32_t NamedHolder::fileOwner() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? st.st_uid : 0xFFFFFFFFu;
}

uint32_t NamedHolder::fileMode() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string namedObjectsFolder() { return rootPath("objects"); }

namespace {

// What one step of an open or a create came to.
enum class Step {
    Done,   // the result is final: an object, or an error
    Absent, // no object of that name: create one (or fail when only opening)
    Retry,  // somebody else changed the name meanwhile (a removal, a publication): look again
};

struct OpenAttempt {
    const NamedRequest& req;
    const Token& token;
    std::string folder;
    std::string path;
    int exclusiveLockSeen = 0; // how often the file was found locked exclusively
};

Step failed(NamedResult& r, DWORD error) {
    r.holder.reset();
    r.error = error;
    return Step::Done;
}

// Opens the object that is published under the name, as one more holder.
Step openExistingObject(OpenAttempt& at, NamedResult& r) {
    const NamedRequest& req = at.req;
    const std::string& path = at.path;
    bool writable = true;
    // Never follows a link, never waits for a FIFO's other end.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == EACCES) {
        writable = false;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    }
    if (fd < 0) {
        if (errno == ENOENT) return Step::Absent;
        if (errno == EACCES) return failed(r, ERROR_ACCESS_DENIED);
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO || errno == EOPNOTSUPP || errno == ENODEV)
            return removePlanted(at.folder, path) ? Step::Retry : failed(r, ERROR_ACCESS_DENIED);
        return failed(r, win32FromErrno(errno));
    }
    struct FdGuard {
        int fd;
        ~FdGuard() {
            if (fd >= 0) ::close(fd);
        }
    } guard{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(r, win32FromErrno(errno));
    if (!S_ISREG(st.st_mode)) return removePlanted(at.folder, path) ? Step::Retry : failed(r, ERROR_ACCESS_DENIED);
    // Published objects are whole: a shorter file was put there by hand.
    if (static_cast<size_t>(st.st_size) < kHeaderSize)
        return removeIfStillNamed(fd, path) ? Step::Retry : failed(r, ERROR_ACCESS_DENIED);

    // Become a holder: a shared lock, never waited for.
    if (!lockHolderByte(fd, F_RDLCK)) {
        if (errno != EAGAIN && errno != EACCES) return failed(r, win32FromErrno(errno));
        // Locked exclusively: by a remover of a stale file, for an instant, or by an account that may
        // write the file and keeps the lock. Either way no process holds the object.
        if (++at.exclusiveLockSeen < kExclusiveLockPatience) {
            backOff(at.exclusiveLockSeen);
            return Step::Retry;
        }
        return removeIfStillNamed(fd, path) ? Step::Retry : failed(r, ERROR_ACCESS_DENIED);
    }
    if (!stillNamed(fd, path)) return Step::Retry; // removed or replaced before the lock was ours
    if (!heldByOthers(fd)) {
        // Nobody else holds it: what is left belongs to processes that ended. Start afresh, unless a
        // holder comes in before the exclusive lock is ours.
        if (!writable) return failed(r, ERROR_ACCESS_DENIED); // not ours to remove
        if (lockHolderByte(fd, F_WRLCK))
            return removeIfStillNamed(fd, path) ? Step::Retry : failed(r, ERROR_ACCESS_DENIED);
    }

    std::shared_ptr<NamedHolder> cached;
    {
        std::lock_guard<std::mutex> g(g_cacheMutex);
        auto it = holderCache().find(path);
        cached = it == holderCache().end() ? nullptr : it->second.lock();
    }
    if (cached && !(stillNamed(cached->fd(), path) && (cached->writable() || !writable))) cached.reset();
    void* header = nullptr;
    if (cached) {
        header = NamedObjectAccess::header(*cached);
    } else {
        header = ::mmap(nullptr, kHeaderSize, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
        if (header == MAP_FAILED) return failed(r, ERROR_NOT_ENOUGH_MEMORY);
    }
    struct MapGuard {
        void* header;
        ~MapGuard() {
            if (header) ::munmap(header, kHeaderSize);
        }
    } mapGuard{cached ? nullptr : header};

    const Header* h = headerOf(header);
    if (h->magic != kMagic || __atomic_load_n(&h->ready, __ATOMIC_ACQUIRE) != 1)
        return removeIfStillNamed(fd, path) ? Step::Retry : failed(r, ERROR_ACCESS_DENIED); // not an object
    if (h->kind != static_cast<uint32_t>(req.kind))
        return failed(r, ERROR_INVALID_HANDLE); // the name belongs to an object of another type
    std::vector<uint8_t> sdBytes(h->sd, h->sd + std::min<size_t>(h->sdLength, kSdMax));
    auto sd = parseSecurityDescriptor(sdBytes);
    ACCESS_MASK granted = sd ? accessCheck(*sd, at.token, req.desired, req.mapping) : 0;
    bool writeNeeded = granted & writingRights(req.kind, h);
    if (granted == 0 || (writeNeeded && !(cached ? cached->writable() : writable)))
        return failed(r, ERROR_ACCESS_DENIED);
    if (cached) {
        r.holder = cached; // our own lock goes with our descriptor; the cached holder keeps its own
    } else {
        r.holder = NamedObjectAccess::make(fd, header, writable, req.name, path);
        guard.fd = -1;
        mapGuard.header = nullptr;
        rememberHolder(path, r.holder);
    }
    r.granted = granted;
    r.created = false;
    return Step::Done;
}

// Makes a new object under a private name and publishes it under its own name, unless somebody
// published one first (then Retry opens that one).
Step createNewObject(OpenAttempt& at, NamedResult& r) {
    const NamedRequest& req = at.req;
    if (req.kind == NamedKind::Section && req.sectionSize == 0) return failed(r, ERROR_INVALID_PARAMETER);
    DWORD error = 0;
    auto sd = descriptorForNewObject(req.attributes, at.token, &error);
    if (!sd) return failed(r, error);
    std::vector<uint8_t> sdBytes = buildSecurityDescriptor(*sd);
    if (sdBytes.size() > kSdMax) return failed(r, ERROR_INVALID_SECURITY_DESCR);
    // What others may do becomes the file's mode; the owner (and root) may do everything.
    ACCESS_MASK others = ordinaryUserAccess(*sd, req.mapping);
    bool manualReset = false;
    if (req.kind == NamedKind::Event && req.init) {
        EventState probe{};
        req.init(&probe);
        manualReset = probe.manualReset;
    }
    mode_t mode = 0600;
    if (others & writingRightsOfNew(req.kind, manualReset))
        mode |= 0066;
    else if (others)
        mode |= 0044;

    // Owner-only until it is published: nobody else can open it, let alone lock it, meanwhile.
    std::string temporary;
    int fd = -1;
    for (int i = 0; i < 8 && fd < 0; ++i) {
        temporary = at.folder + "/.new-" + randomHex();
        fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) return failed(r, errno == EACCES ? ERROR_ACCESS_DENIED : win32FromErrno(errno));
    }
    if (fd < 0) return failed(r, ERROR_ACCESS_DENIED);
    void* header = MAP_FAILED;
    auto discard = [&] {
        if (header != MAP_FAILED) ::munmap(header, kHeaderSize);
        ::unlink(temporary.c_str());
        ::close(fd);
    };
    if (!lockHolderByte(fd, F_RDLCK)) {
        discard();
        return Step::Retry;
    }
    uint64_t dataBytes = (req.sectionSize + 4095) / 4096 * 4096;
    if (::ftruncate(fd, static_cast<off_t>(kHeaderSize + dataBytes)) != 0) {
        DWORD e = win32FromErrno(errno);
        discard();
        return failed(r, e == ERROR_DISK_FULL ? ERROR_DISK_FULL : ERROR_NOT_ENOUGH_MEMORY);
    }
    header = ::mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (header == MAP_FAILED) {
        discard();
        return failed(r, ERROR_NOT_ENOUGH_MEMORY);
    }
    Header* h = headerOf(header);
    h->magic = kMagic;
    h->version = kVersion;
    h->kind = static_cast<uint32_t>(req.kind);
    h->sectionSize = req.sectionSize;
    h->sdLength = static_cast<uint32_t>(sdBytes.size());
    std::memcpy(h->sd, sdBytes.data(), sdBytes.size());
    if (req.init) req.init(static_cast<uint8_t*>(header) + kStateOffset);
    __atomic_store_n(&h->ready, 1u, __ATOMIC_RELEASE);
    ::fchmod(fd, mode);

    // Publish: a rename that fails when the name exists (a link where the file system has no such
    // rename), so an object published meanwhile is never replaced.
    int published = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, at.path.c_str(), RENAME_NOREPLACE);
    if (published != 0 && (errno == EINVAL || errno == ENOSYS)) {
        published = ::link(temporary.c_str(), at.path.c_str());
        if (published == 0) ::unlink(temporary.c_str());
    }
    if (published != 0) {
        int e = errno;
        discard();
        if (e == EEXIST) return Step::Retry;
        return failed(r, e == EACCES ? ERROR_ACCESS_DENIED : win32FromErrno(e));
    }
    r.holder = NamedObjectAccess::make(fd, header, true, req.name, at.path);
    rememberHolder(at.path, r.holder);
    r.granted = req.desired;
    r.created = true;
    return Step::Done;
}

} // namespace

NamedResult openNamedObject(const NamedRequest& req) {
    NamedResult r;
    auto fileName = fileNameOf(req.name, &r.error);
    if (!fileName) return r;
    std::string folder = namedObjectsFolder();
    if (!ensureFolder(folder)) {
        r.error = setLastErrorFromErrno(errno);
        return r;
    }
    Token token = processToken();
    OpenAttempt at{req, token, folder, folder + "/" + *fileName};
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        Step step = openExistingObject(at, r);
        if (step == Step::Absent) {
            if (req.openOnly) {
                failed(r, ERROR_FILE_NOT_FOUND);
                return r;
            }
            step = createNewObject(at, r);
        }
        if (step == Step::Done) return r;
    }
    failed(r, ERROR_ACCESS_DENIED);
    return r;
}

HANDLE openNamedHandle(NamedKind kind, const wchar_t* name, DWORD desiredAccess, const GenericMapping& mapping,
                       BOOL inheritHandle,
                       const std::function<std::shared_ptr<KernelObject>(std::shared_ptr<NamedHolder>)>& makeObject) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    NamedRequest req;
    req.kind = kind;
    req.name = name;
    req.desired = mapGenericAccess(desiredAccess, mapping);
    req.mapping = mapping;
    req.openOnly = true;
    NamedResult r = openNamedObject(req);
    if (!r.holder) {
        SetLastError(r.error);
        return nullptr;
    }
    return insertHandle(makeObject(r.holder), r.granted, inheritHandle != FALSE);
}

} // namespace platform
