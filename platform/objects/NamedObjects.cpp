// Named kernel objects: one backing file per name under <root>/objects. The file holds a header
// (kind, size, the object's security descriptor), the state block of events and mutexes, and the
// data of sections from offset 4096. Every process that holds the object keeps the file open with
// a shared flock; a file that nobody holds is stale (its last holder ended) and is replaced.
// Creation and opening are serialised by an exclusive flock on <root>/objects/.lock.
#include "objects/NamedObjects.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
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
        size_t len = std::wcslen(prefix);
        if (n.size() >= len) {
            bool match = true;
            for (size_t i = 0; i < len && match; ++i) match = std::towlower(n[i]) == std::towlower(prefix[i]);
            if (match) {
                n = n.substr(len);
                break;
            }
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

class FolderLock {
public:
    explicit FolderLock(const std::string& folder) {
        std::string path = folder + "/.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd_ >= 0) {
            struct stat st {};
            if (::fstat(fd_, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0666) ::fchmod(fd_, 0666);
        } else {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        }
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_); // releases the lock
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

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
    static std::shared_ptr<NamedHolder> make(int fd, void* header, bool writable, const std::wstring& name) {
        auto h = std::make_shared<NamedHolder>();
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
    if (fd_ >= 0) ::close(fd_);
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

NamedResult openNamedObject(const NamedRequest& req) {
    NamedResult r;
    auto fail = [&](DWORD e) {
        r.holder.reset();
        r.error = e;
        return r;
    };
    auto fileName = fileNameOf(req.name, &r.error);
    if (!fileName) return r;
    std::string folder = namedObjectsFolder();
    if (!ensureFolder(folder)) return fail(setLastErrorFromErrno(errno));
    std::string path = folder + "/" + *fileName;
    Token token = processToken();

    FolderLock lock(folder);
    if (!lock.ok()) return fail(ERROR_ACCESS_DENIED);

    for (int attempt = 0; attempt < 2; ++attempt) {
        bool writable = true;
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno == EACCES) {
            writable = false;
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        }
        if (fd < 0 && errno != ENOENT) return fail(errno == EACCES ? ERROR_ACCESS_DENIED : win32FromErrno(errno));
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) < kHeaderSize) {
                // Not one of ours, or a creator died before sizing it.
                bool stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
                ::close(fd);
                if (stale && ::unlink(path.c_str()) == 0) continue;
                return fail(ERROR_ACCESS_DENIED);
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                // Nobody holds it: what is left belongs to processes that ended. Start afresh.
                ::close(fd);
                if (::unlink(path.c_str()) == 0) continue;
                return fail(ERROR_ACCESS_DENIED);
            }
            {
                std::lock_guard<std::mutex> g(g_cacheMutex);
                auto it = holderCache().find(path);
                std::shared_ptr<NamedHolder> cached = it == holderCache().end() ? nullptr : it->second.lock();
                if (cached && (cached->writable() || !writable)) {
                    ::close(fd);
                    fd = -1;
                    r.holder = cached;
                }
            }
            void* header = nullptr;
            if (!r.holder) {
                header = ::mmap(nullptr, kHeaderSize, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
                if (header == MAP_FAILED) {
                    ::close(fd);
                    return fail(ERROR_NOT_ENOUGH_MEMORY);
                }
            } else {
                header = NamedObjectAccess::header(*r.holder);
            }
            const Header* h = headerOf(header);
            auto release = [&] {
                if (fd >= 0) {
                    ::munmap(header, kHeaderSize);
                    ::close(fd);
                }
            };
            if (h->magic != kMagic || __atomic_load_n(&h->ready, __ATOMIC_ACQUIRE) != 1) {
                release();
                return fail(ERROR_ACCESS_DENIED);
            }
            if (h->kind != static_cast<uint32_t>(req.kind)) {
                release();
                return fail(ERROR_INVALID_HANDLE); // the name belongs to an object of another type
            }
            std::vector<uint8_t> sdBytes(h->sd, h->sd + std::min<size_t>(h->sdLength, kSdMax));
            auto sd = parseSecurityDescriptor(sdBytes);
            ACCESS_MASK granted = sd ? accessCheck(*sd, token, req.desired, req.mapping) : 0;
            bool writeNeeded = granted & writingRights(req.kind, h);
            if (granted == 0 || (writeNeeded && !(r.holder ? r.holder->writable() : writable))) {
                release();
                return fail(ERROR_ACCESS_DENIED);
            }
            if (!r.holder) {
                while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
                }
                r.holder = NamedObjectAccess::make(fd, header, writable, req.name);
                rememberHolder(path, r.holder);
            }
            r.granted = granted;
            r.created = false;
            return r;
        }
        // Create.
        if (req.openOnly) return fail(ERROR_FILE_NOT_FOUND);
        if (req.kind == NamedKind::Section && req.sectionSize == 0) return fail(ERROR_INVALID_PARAMETER);
        DWORD error = 0;
        auto sd = descriptorForNewObject(req.attributes, token, &error);
        if (!sd) return fail(error);
        std::vector<uint8_t> sdBytes = buildSecurityDescriptor(*sd);
        if (sdBytes.size() > kSdMax) return fail(ERROR_INVALID_SECURITY_DESCR);
        // What others may do becomes the file's mode; the owner (and root) may do everything.
        ACCESS_MASK others = ordinaryUserAccess(*sd, req.mapping);
        bool manualReset = false;
        if (req.kind == NamedKind::Event && req.init) {
            EventState probe{};
            req.init(&probe);
            manualReset = probe.manualReset;
        }
        mode_t mode = 0600;
        if (others & writingRightsOfNew(req.kind, manualReset)) mode |= 0066;
        else if (others) mode |= 0044;
        int nfd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (nfd < 0) return fail(errno == EACCES ? ERROR_ACCESS_DENIED : win32FromErrno(errno));
        ::fchmod(nfd, mode);
        uint64_t dataBytes = (req.sectionSize + 4095) / 4096 * 4096;
        if (::ftruncate(nfd, static_cast<off_t>(kHeaderSize + dataBytes)) != 0) {
            DWORD e = win32FromErrno(errno);
            ::unlink(path.c_str());
            ::close(nfd);
            return fail(e == ERROR_DISK_FULL ? ERROR_DISK_FULL : ERROR_NOT_ENOUGH_MEMORY);
        }
        void* header = ::mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, nfd, 0);
        if (header == MAP_FAILED) {
            ::unlink(path.c_str());
            ::close(nfd);
            return fail(ERROR_NOT_ENOUGH_MEMORY);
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
        while (::flock(nfd, LOCK_SH) != 0 && errno == EINTR) {
        }
        r.holder = NamedObjectAccess::make(nfd, header, true, req.name);
        rememberHolder(path, r.holder);
        r.granted = req.desired;
        r.created = true;
        return r;
    }
    return fail(ERROR_ACCESS_DENIED);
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
