// The system's dynamic loaders: found once by the interpreter paths of the ELF programs here,
// recognised afterwards by the identity of a process's executable (or its content, for copies).
#include "DynamicLoaders.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::kernel {

namespace {

// The interpreters that ELF programs of the ABIs a Linux machine of this kind runs name (glibc
// and musl, 64- and 32-bit x86, x32, 64- and 32-bit Arm); those that exist here are loaders.
const char* const kInterpreterPaths[] = {
    "/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux.so.2",        "/libx32/ld-linux-x32.so.2",
    "/lib/ld-linux-aarch64.so.1",  "/lib/ld-linux-armhf.so.3",  "/lib/ld-linux.so.3",
    "/lib/ld-musl-x86_64.so.1",    "/lib/ld-musl-i386.so.1",    "/lib/ld-musl-aarch64.so.1",
};

// A loader is a few hundred KiB; anything far larger is not one.
constexpr off_t kMaxLoaderBytes = 16 << 20;

// A short read counts as a failure, so callers never parse a half-filled buffer; pread also leaves
// the descriptor's offset where it was.
bool readAt(int fd, void* buffer, size_t size, off_t offset) {
    return pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

// Copies sizeof(T) bytes from any offset, so no unaligned read happens; the caller must keep
// offset plus sizeof(T) inside the buffer.
template <typename T>
T field(const unsigned char* bytes, size_t offset) {
    T value;
    memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// The PT_INTERP path of an ELF file of this machine's byte order; empty when it has none.
std::string interpreterOf(int fd) {
    // 64 bytes hold a whole 64-bit ELF header. Files that are not ELF, or not little-endian, yield
    // an empty path.
    unsigned char header[64];
    if (!readAt(fd, header, sizeof header, 0) || memcmp(header, "\x7f" "ELF", 4) != 0 || header[5] != 1 /* LSB */)
        return {};
    // Class byte 2 means 64-bit; any other value is read with the 32-bit layout. That gives the
    // program header table offset at 32 or 28, its entry size at 54 or 42, and its entry count at
    // 56 or 44.
    const bool wide = header[4] == 2;
    const uint64_t tableOffset = wide ? field<uint64_t>(header, 32) : field<uint32_t>(header, 28);
    const uint16_t entrySize = field<uint16_t>(header, wide ? 54 : 42);
    const uint16_t entries = field<uint16_t>(header, wide ? 56 : 44);
    // An entry must hold every field read below; larger entries are still stepped over by
    // entrySize.
    if (entrySize < (wide ? 56 : 32)) return {};
    for (uint16_t i = 0; i < entries; ++i) {
        unsigned char entry[56];
        // For example, with a table at 64 and entries of 56 bytes, entry 2 is read at 64 + 2 * 56
        // = 176.
        if (!readAt(fd, entry, wide ? 56 : 32, static_cast<off_t>(tableOffset + uint64_t{i} * entrySize))) return {};
        if (field<uint32_t>(entry, 0) != 3 /* PT_INTERP */) continue;
        // The segment's file offset is at 8 or 4 and its file size at 32 or 16; the first
        // PT_INTERP entry decides.
        const uint64_t offset = wide ? field<uint64_t>(entry, 8) : field<uint32_t>(entry, 4);
        const uint64_t size = wide ? field<uint64_t>(entry, 32) : field<uint32_t>(entry, 16);
        // An empty or oversized interpreter segment means no usable path.
        if (size == 0 || size > 4096) return {};
        std::string path(size, '\0');
        if (!readAt(fd, path.data(), size, static_cast<off_t>(offset))) return {};
        // The stored path ends in a NUL, and the string is cut at the first one. For example, 28
        // bytes ending in NUL give a 27-character path.
        path.resize(strnlen(path.c_str(), path.size()));
        return path;
    }
    return {};
}

// Compares the file from offset 0 in 64 KiB chunks, so a 200 KiB loader takes reads of 64, 64, 64
// and 8 KiB. End of file or a read error gives false. Callers match sizes first, so bytes past
// bytes.size() are never examined.
bool sameContent(int fd, const std::string& bytes) {
    char buffer[64 * 1024];
    off_t offset = 0;
    while (static_cast<size_t>(offset) < bytes.size()) {
        const size_t want = std::min(sizeof buffer, bytes.size() - static_cast<size_t>(offset));
        const ssize_t n = pread(fd, buffer, want, offset);
        if (n <= 0 || memcmp(buffer, bytes.data() + offset, static_cast<size_t>(n)) != 0) return false;
        offset += n;
    }
    return true;
}

// Change time in nanoseconds goes into the cache key, so a file rewritten in place with the same
// inode and size is compared again.
int64_t changeTime(const struct stat& st) { return int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec; }

} // namespace

void DynamicLoaders::discover() {
    // copies_ is cleared under the lock that the lookups take. It must be emptied because cached
    // verdicts refer to the old loader list.
    loaders_.clear();
    {
        std::lock_guard<std::mutex> guard(copiesLock_);
        copies_.clear();
    }
    std::vector<std::string> paths(std::begin(kInterpreterPaths), std::end(kInterpreterPaths));
    const int self = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (self >= 0) {
        const std::string own = interpreterOf(self);
        // The host's own interpreter is tried first. If it is also a listed path, the identity
        // check below drops the second one.
        if (!own.empty()) paths.insert(paths.begin(), own);
        close(self);
    }
    for (const std::string& path : paths) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        // Files that cannot be loaders start out as known and are skipped: failed status, not
        // regular, empty, or over 16 MiB. A path whose device and inode are already recorded is
        // also skipped, such as a second link to the same loader.
        bool known = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxLoaderBytes;
        for (const Loader& loader : loaders_) known = known || (loader.device == st.st_dev && loader.inode == st.st_ino);
        if (!known) {
            Loader loader{st.st_dev, st.st_ino, st.st_size, std::string(static_cast<size_t>(st.st_size), '\0')};
            // The whole file is kept for content comparison; on a short read the file is dropped.
            if (readAt(fd, loader.bytes.data(), loader.bytes.size(), 0)) loaders_.push_back(std::move(loader));
        }
        close(fd);
    }
}

// stat follows the exe link to the executable itself. An identity match returns Yes at once, while
// a size match gives Maybe. Maybe becomes a verdict only from the cache, which matches fills on
// behalf of runsLoaderCopy or isLoader.
DynamicLoaders::Verdict DynamicLoaders::runsLoader(uint32_t pid) {
    char link[32];
    snprintf(link, sizeof link, "/proc/%u/exe", pid);
    struct stat st;
    // A process that is gone or cannot be inspected counts as No.
    if (stat(link, &st) != 0) return Verdict::No;
    Verdict verdict = Verdict::No;
    for (const Loader& loader : loaders_) {
        if (loader.device == st.st_dev && loader.inode == st.st_ino) return Verdict::Yes;
        if (loader.size == st.st_size) verdict = Verdict::Maybe;
    }
    if (verdict == Verdict::Maybe) {
        std::lock_guard<std::mutex> guard(copiesLock_);
        auto it = copies_.find(FileKey{st.st_dev, st.st_ino, st.st_size, changeTime(st)});
        if (it != copies_.end()) return it->second ? Verdict::Yes : Verdict::No;
    }
    return verdict;
}

bool DynamicLoaders::matches(int fd, dev_t device, ino_t inode, off_t size, int64_t changed) {
    bool sized = false;
    for (const Loader& loader : loaders_) {
        if (loader.device == device && loader.inode == inode) return true;
        sized = sized || loader.size == size;
    }
    if (!sized) return false;
    const FileKey key{device, inode, size, changed};
    {
        std::lock_guard<std::mutex> guard(copiesLock_);
        auto it = copies_.find(key);
        if (it != copies_.end()) return it->second;
    }
    // Contents are compared outside the lock. Two threads may compare the same file at once, and
    // both store the same result.
    bool copy = false;
    for (const Loader& loader : loaders_) copy = copy || (loader.size == size && sameContent(fd, loader.bytes));
    std::lock_guard<std::mutex> guard(copiesLock_);
    // The cache is bounded by emptying it whole once it holds 1024 files.
    if (copies_.size() >= 1024) copies_.clear();
    copies_[key] = copy;
    return copy;
}

bool DynamicLoaders::runsLoaderCopy(uint32_t pid) {
    char link[32];
    snprintf(link, sizeof link, "/proc/%u/exe", pid);
    const int fd = open(link, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    const bool copy = fstat(fd, &st) == 0 && matches(fd, st.st_dev, st.st_ino, st.st_size, changeTime(st));
    close(fd);
    return copy;
}

bool DynamicLoaders::isLoader(int fd, const struct stat& st) {
    return matches(fd, st.st_dev, st.st_ino, st.st_size, changeTime(st));
}

bool isElfProgram(int fd) {
    unsigned char header[18];
    if (!readAt(fd, header, sizeof header, 0) || memcmp(header, "\x7f" "ELF", 4) != 0) return false;
    // e_type is read in the file's own byte order. For example, a little-endian file with bytes 03
    // 00 gives 3.
    const unsigned type = header[5] == 2 ? header[16] << 8 | header[17] : header[17] << 8 | header[16];
    return type == 2 /* ET_EXEC */ || type == 3 /* ET_DYN */;
}

// Each mapping line names a file by device and inode, and anonymous mappings with inode 0 are
// skipped. Reading stops at the first file that differs from the first one.
bool mapsOnlyOneFile(uint32_t pid) {
    char path[32];
    snprintf(path, sizeof path, "/proc/%u/maps", pid);
    FILE* maps = fopen(path, "re");
    if (!maps) return false;
    // "start-end perms offset major:minor inode path": the first file mapped, and any other.
    char line[4096 + 128];
    char first[64] = "";
    bool one = true;
    while (one && fgets(line, sizeof line, maps)) {
        char device[32];
        unsigned long long inode = 0;
        // The three %*s skip the address range, permissions and offset; the device looks like
        // "08:01".
        const bool file = sscanf(line, "%*s %*s %*s %31s %llu", device, &inode) == 2 && inode != 0;
        if (file) {
            char name[64];
            snprintf(name, sizeof name, "%s %llu", device, inode);
            if (!first[0])
                memcpy(first, name, sizeof name);
            else
                one = strcmp(first, name) == 0;
        }
        // A path longer than the line buffer goes on in the next reads: skip the rest of it.
        while (!strchr(line, '\n') && fgets(line, sizeof line, maps)) {
        }
    }
    // ferror tells a read error from end of file, so a cut-short read is not taken as a
    // single-file process. A process with no mapped file at all also gives false.
    const bool readWhole = !ferror(maps);
    fclose(maps);
    return one && readWhole && first[0];
}

} // namespace platform::kernel
