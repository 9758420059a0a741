// The minidump writer that runs in the signal handler. Everything here is async-signal-safe: raw
// system calls (never the libc wrappers that sanitizers intercept), no allocation, no locks, and
// all working memory in the Scratch block prepared in advance. Process memory is copied into the
// file by the kernel (pwrite from the address), so a page that vanished meanwhile becomes zeros
// instead of a second fault.
#include "crashdump/MinidumpWriter.h"

#include "crashdump/CrashDumpHandler.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace crashdump::detail {

namespace {

using namespace crashdump::format;

// Capacity of the stream directory. writeMinidump calls eight stream writers at most (system info,
// misc info, thread list, exception, memory list, module list, handle data, 64-bit memory), and
// addStream has no bound check of its own.
constexpr size_t kMaxStreams = 8;
// Bytes below the stack pointer that are included in each stack block. On x86-64, code may keep
// live data in the area just below rsp.
constexpr uint64_t kRedZone = 128;
// Stack blocks are cut to this size, keeping the part nearest the stack pointer.
constexpr uint64_t kMaxStackBytes = 1u << 20;           // per thread
// A thread whose stack would push the sum past this is skipped whole, not trimmed, and a later,
// smaller stack may still fit.
constexpr uint64_t kMaxAllStackBytes = 256u << 20;      // all threads together
// Upper bound on the blocks added by planIndirect beyond the stack blocks.
constexpr size_t kMaxIndirectBlocks = 1024;
constexpr uint64_t kIndirectSpan = 128;                  // bytes each side of a referenced address
// Budget for all indirect blocks together, counted as their growth in bytes.
constexpr uint64_t kMaxIndirectBytes = 1u << 20;
constexpr uint64_t kMaxRegionForMemory = uint64_t(16) << 30; // larger: reservations, sanitizer shadow
// Attribute given to a descriptor that lacks FD_CLOEXEC.
constexpr uint32_t kObjInherit = 0x2;
// The page-fault error code's bits (x86-64): a write, an instruction fetch.
constexpr uint64_t kPageFaultWrite = 0x2;
constexpr uint64_t kPageFaultInstructionFetch = 0x10;
// The access kinds of an access violation's first parameter.
constexpr uint32_t kAccessRead = 0, kAccessWrite = 1, kAccessExecute = 8;
// The exception's parameters: the access kind, the faulting address, and, of our own, the Linux
// signal and its code.
constexpr uint32_t kParameterAccess = 0, kParameterAddress = 1, kParameterSignal = 2, kParameterSignalCode = 3;
// Matches the four parameter indices above.
constexpr uint32_t kExceptionParameters = 4;
// Access bits reported for a descriptor opened for reading; the write bits below follow the same
// pattern.
constexpr uint32_t kFileGenericRead = 0x120089;
constexpr uint32_t kFileGenericWrite = 0x120116;

// ---- system calls --------------------------------------------------------------------------

long sysOpen(const char* path, int flags) { return syscall(SYS_openat, AT_FDCWD, path, flags, 0); }
// Retries only on EINTR. A short read is returned as it is, and callers handle partial data
// themselves.
long sysRead(int fd, void* buf, size_t n) {
    for (;;) {
        long r = syscall(SYS_read, fd, buf, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}
// Same retry rule as sysRead, at an explicit file offset.
long sysPread(int fd, void* buf, size_t n, uint64_t off) {
    for (;;) {
        long r = syscall(SYS_pread64, fd, buf, n, off);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}
void sysClose(int fd) { syscall(SYS_close, fd); }

// ---- small text helpers --------------------------------------------------------------------

size_t textLength(const char* s) {
    // Needs a NUL-terminated input.
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// s is bounded by n and prefix by its terminator, so an empty prefix always matches. For example,
// startsWith("/dev/zero", 9, "/dev/") is true, but with n = 3 it is false.
bool startsWith(const char* s, size_t n, const char* prefix) {
    size_t i = 0;
    for (; prefix[i]; ++i)
        if (i >= n || s[i] != prefix[i]) return false;
    return true;
}

// Decimal text of v into buf (no terminator); returns its length.
size_t formatDecimal(uint64_t v, char* buf) {
    // 24 bytes hold the 20 digits of the largest uint64_t. The do-while makes 0 produce "0".
    char tmp[24];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    // Digits are gathered least significant first and then reversed: for 305, tmp holds "503" and
    // buf gets "305".
    for (size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
    return n;
}

// Rejects an empty string and any non-digit, so directory entries such as "." and ".." fail. v is
// checked against INT_MAX after each digit, so "2147483648" is rejected before v can grow further.
bool parseDecimal(const char* s, int* out) {
    if (!*s) return false;
    long v = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
        v = v * 10 + (*s - '0');
        if (v > INT_MAX) return false;
    }
    *out = static_cast<int>(v);
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses hex digits at s[*i] (an optional "0x" first); false when there are none.
bool parseHex(const char* s, size_t n, size_t* i, uint64_t* out) {
    // The "0x" is skipped only when at least two characters remain. If no hex digit follows it,
    // the result is false, but *i has already moved past the prefix.
    if (*i + 1 < n && s[*i] == '0' && (s[*i + 1] == 'x' || s[*i + 1] == 'X')) *i += 2;
    size_t start = *i;
    uint64_t v = 0;
    while (*i < n && hexDigit(s[*i]) >= 0) v = (v << 4) | static_cast<uint64_t>(hexDigit(s[(*i)++]));
    *out = v;
    return *i > start;
}

void copyBytes(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
}

void zeroBytes(void* dst, size_t n) {
    // The volatile store keeps the compiler from replacing or dropping the loop.
    auto* d = static_cast<volatile unsigned char*>(dst);
    for (size_t i = 0; i < n; ++i) d[i] = 0;
}

// UTF-8 -> UTF-16 into scratch.units; malformed bytes become U+FFFD. Returns the unit count.
uint32_t toUtf16(const char* s, size_t n, uint16_t* units, size_t max) {
    size_t out = 0;
    size_t i = 0;
    auto put = [&](uint32_t u) {
        if (out < max) units[out++] = static_cast<uint16_t>(u);
    };
    // The loop stops once max units are written. put also drops units past max, so a surrogate
    // pair can lose its second half when only one slot remains.
    while (i < n && out < max) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            // The lead byte gives the sequence length and its payload bits; a continuation byte or
            // a byte 0xF8 and above as lead gets len 0.
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            len = 0;
        }
        // A bad lead byte or a truncated sequence yields one U+FFFD and advances only one byte, so
        // the following bytes are decoded afresh.
        if (len == 0 || i + len > n) {
            put(0xFFFD);
            ++i;
            continue;
        }
        bool good = true;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) good = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Bad continuation bytes, values beyond U+10FFFF and encoded surrogates are replaced the
        // same way, again advancing one byte.
        if (!good || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            put(0xFFFD);
            ++i;
            continue;
        }
        i += len;
        // Supplementary code points become a surrogate pair. For U+1F600, cp - 0x10000 = 0xF600,
        // which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return static_cast<uint32_t>(out);
}

// ---- the output file -----------------------------------------------------------------------

class Out {
public:
    // Layout and writing are separate: alloc only moves a cursor, and at or memoryAt fill the
    // reserved space later. This lets a record be written before, or after, the data it points to.
    // ok_ is sticky, so after the first failure every write does nothing and the caller reads the
    // result once.
    Out(int fd, const uint8_t* zeros, uint64_t pageSize) : fd_(fd), zeros_(zeros), pageSize_(pageSize) {}

    // Room for n bytes at the next offset aligned to `align`; returns the offset.
    uint64_t alloc(uint64_t n, uint64_t align = 8) {
        // Rounds the cursor up to the alignment, which must be nonzero: a cursor of 13 with align
        // 8 becomes 16.
        cursor_ = (cursor_ + align - 1) / align * align;
        uint64_t at = cursor_;
        cursor_ += n;
        return at;
    }
    uint64_t cursor() const { return cursor_; }

    // Loops over partial writes. An error other than EINTR, or a zero-byte write, clears ok_ and
    // ends this write and all later ones.
    void at(uint64_t off, const void* data, size_t n) {
        const char* p = static_cast<const char*>(data);
        while (n > 0 && ok_) {
            long w = syscall(SYS_pwrite64, fd_, p, n, off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok_ = false;
                return;
            }
            p += w;
            n -= static_cast<size_t>(w);
            off += static_cast<uint64_t>(w);
        }
    }

    // Copies n bytes of this process's memory at addr; what cannot be read is written as zeros.
    void memoryAt(uint64_t off, uint64_t addr, uint64_t n) {
        while (n > 0 && ok_) {
            // Each call is capped at 1 GiB.
            uint64_t chunk = n > (uint64_t(1) << 30) ? (uint64_t(1) << 30) : n;
            long w = syscall(SYS_pwrite64, fd_, reinterpret_cast<const void*>(addr), chunk, off);
            if (w > 0) {
                addr += static_cast<uint64_t>(w), off += static_cast<uint64_t>(w), n -= static_cast<uint64_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno == EFAULT) {
                // Zero-fills up to the next page boundary, capped at n and at 4096. With 4096-byte
                // pages and addr 0x1234, the gap is 4096 - 0x234 = 3532 bytes, and the retry
                // starts at 0x2000.
                uint64_t gap = pageSize_ - addr % pageSize_;
                if (gap > n) gap = n;
                if (gap > 4096) gap = 4096;
                at(off, zeros_, gap);
                addr += gap, off += gap, n -= gap;
                continue;
            }
            ok_ = false;
        }
    }

    // A length-prefixed UTF-16 string with its terminator; returns its offset.
    uint64_t string(const uint16_t* units, uint32_t count) {
        uint64_t off = alloc(4 + 2 * (uint64_t(count) + 1), 4);
        uint32_t bytes = count * 2;
        at(off, &bytes, 4);
        at(off + 4, units, 2 * size_t(count));
        uint16_t nul = 0;
        at(off + 4 + 2 * uint64_t(count), &nul, 2);
        return off;
    }

    bool ok() const { return ok_; }
    void fail() { ok_ = false; }

private:
    int fd_;
    const uint8_t* zeros_;
    uint64_t pageSize_;
    // Starts at 0, so the first alloc, which is the header's, lands at the start of the file.
    uint64_t cursor_ = 0;
    bool ok_ = true;
};

// Record fields hold only 32-bit offsets. An offset past 4 GiB cannot be named, so the whole dump
// is marked failed and 0 is returned. This is why the 64-bit memory list is laid out last.
uint32_t rva32(uint64_t off, Out& out) {
    if (off > UINT32_MAX) {
        out.fail();
        return 0;
    }
    return static_cast<uint32_t>(off);
}

// ---- the memory map ------------------------------------------------------------------------

void parseMapsLine(Scratch& s, const char* l, size_t n) {
    if (s.regionCount >= Scratch::kMaxRegions) return;
    Region r{};
    size_t i = 0;
    if (!parseHex(l, n, &i, &r.start) || i >= n || l[i++] != '-') return;
    if (!parseHex(l, n, &i, &r.end) || i >= n || l[i++] != ' ') return;
    if (i + 4 > n) return;
    if (l[i] == 'r') r.perms |= kRead;
    if (l[i + 1] == 'w') r.perms |= kWrite;
    if (l[i + 2] == 'x') r.perms |= kExec;
    if (l[i + 3] == 'p') r.perms |= kPrivate;
    i += 4;
    while (i < n && l[i] == ' ') ++i;
    if (!parseHex(l, n, &i, &r.offset)) return;
    while (i < n && l[i] == ' ') ++i;
    uint64_t major = 0, minor = 0;
    if (!parseHex(l, n, &i, &major) || i >= n || l[i++] != ':') return;
    if (!parseHex(l, n, &i, &minor)) return;
    // The device numbers are packed into one value that moduleAt only compares for equality.
    r.device = static_cast<uint32_t>((major << 20) | minor);
    while (i < n && l[i] == ' ') ++i;
    while (i < n && l[i] >= '0' && l[i] <= '9') r.inode = r.inode * 10 + static_cast<uint64_t>(l[i++] - '0');
    while (i < n && l[i] == ' ') ++i;
    // The path is the rest of the line after the blanks. It is stored without a terminator, so
    // readers must use pathLength.
    size_t pathLength = n - i;
    if (pathLength > 0 && s.pathUsed + pathLength <= Scratch::kPathPool) {
        copyBytes(s.paths + s.pathUsed, l + i, pathLength);
        r.pathOffset = static_cast<uint32_t>(s.pathUsed);
        r.pathLength = static_cast<uint32_t>(pathLength);
        s.pathUsed += pathLength;
    }
    s.regions[s.regionCount++] = r;
}

// Reads the map in kIoSize chunks and rebuilds lines across chunk boundaries in s.line. Characters
// past the line's capacity are dropped, so an over-long line is truncated rather than split into
// two. If the open fails, no regions are recorded, and every later lookup then finds nothing.
void readMaps(Scratch& s) {
    s.regionCount = 0;
    s.pathUsed = 0;
    int fd = static_cast<int>(sysOpen("/proc/self/maps", O_RDONLY | O_CLOEXEC));
    if (fd < 0) return;
    size_t lineUsed = 0;
    for (;;) {
        long got = sysRead(fd, s.io, Scratch::kIoSize);
        if (got <= 0) break;
        for (long k = 0; k < got; ++k) {
            char c = s.io[k];
            if (c == '\n') {
                parseMapsLine(s, s.line, lineUsed);
                lineUsed = 0;
            } else if (lineUsed < sizeof s.line) {
                s.line[lineUsed++] = c;
            }
        }
    }
    // A last line that has no trailing newline is still parsed.
    if (lineUsed) parseMapsLine(s, s.line, lineUsed);
    sysClose(fd);
}

// Binary search over sorted, non-overlapping regions with exclusive ends. Addresses above the last
// recorded region (for instance when kMaxRegions was reached) give nullptr.
const Region* regionOf(const Scratch& s, uint64_t addr) {
    size_t lo = 0, hi = s.regionCount;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        const Region& r = s.regions[mid];
        if (addr < r.start)
            hi = mid;
        else if (addr >= r.end)
            lo = mid + 1;
        else
            return &r;
    }
    return nullptr;
}

// The result is not NUL-terminated; pair it with r.pathLength.
const char* pathOf(const Scratch& s, const Region& r) { return s.paths + r.pathOffset; }

// Each excluded pair is a half-open range [e[0], e[1]). Empty or inverted pairs are ignored, and
// overlapping any part of the range excludes the whole of it.
bool isExcluded(const DumpRequest& rq, uint64_t start, uint64_t end) {
    for (auto& e : rq.excluded)
        if (e[1] > e[0] && start < e[1] && end > e[0]) return true;
    return false;
}

// Private read-write memory as the dump type asks for it: private writable mappings that are
// not device mappings, not reservations of more than 16 GiB, and not the writer's own memory.
bool isPrivateWritable(const Scratch& s, const DumpRequest& rq, const Region& r) {
    // Needs the read, write and private ('p') bits all set.
    if ((r.perms & (kRead | kWrite | kPrivate)) != (kRead | kWrite | kPrivate)) return false;
    if (r.end - r.start > kMaxRegionForMemory) return false;
    // Paths under /dev/ are left out, except /dev/zero mappings.
    if (r.pathLength && startsWith(pathOf(s, r), r.pathLength, "/dev/") &&
        !startsWith(pathOf(s, r), r.pathLength, "/dev/zero"))
        return false;
    return !isExcluded(rq, r.start, r.end);
}

// ---- threads -------------------------------------------------------------------------------

struct Dirent64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Calls fn(name) for every entry of an open directory.
template <typename Fn>
void forEachEntry(int dirfd, Scratch& s, Fn fn) {
    // Each batch is read into s.io, and fn runs while the batch still sits there, so fn must not
    // use s.io. The entries include "." and ".."; callers reject them through parseDecimal.
    for (;;) {
        long got = syscall(SYS_getdents64, dirfd, s.io, Scratch::kIoSize);
        if (got <= 0) return;
        for (long pos = 0; pos < got;) {
            auto* d = reinterpret_cast<Dirent64*>(s.io + pos);
            // A zero reclen would never advance pos, so the walk stops instead.
            if (d->reclen == 0) return;
            fn(d->name);
            pos += d->reclen;
        }
    }
}

// The stack pointer and instruction pointer of a thread blocked in the kernel, from
// /proc/self/task/<tid>/syscall ("nr args... sp pc", or "-1 sp pc", or "running").
bool blockedThreadRegisters(Scratch& s, int tid, uint64_t* sp, uint64_t* pc) {
    // The 16-character prefix, at most 10 digits and the 8-character suffix, plus the NUL, fit in
    // 64 bytes.
    char path[64];
    const char prefix[] = "/proc/self/task/";
    size_t n = 0;
    for (size_t i = 0; prefix[i]; ++i) path[n++] = prefix[i];
    n += formatDecimal(static_cast<uint64_t>(tid), path + n);
    const char suffix[] = "/syscall";
    for (size_t i = 0; suffix[i]; ++i) path[n++] = suffix[i];
    path[n] = 0;
    int fd = static_cast<int>(sysOpen(path, O_RDONLY | O_CLOEXEC));
    if (fd < 0) return false;
    // Only one read is made into s.line, leaving room for a terminator.
    long got = sysRead(fd, s.line, sizeof s.line - 1);
    sysClose(fd);
    if (got <= 0) return false;
    size_t len = static_cast<size_t>(got);
    // The last two blank-separated fields.
    uint64_t values[2] = {0, 0};
    size_t fields = 0;
    size_t i = 0;
    // Keeps the last two fields as a sliding pair. For "-1 0x7ffc1000 0x7f00abcd", fields is 3, sp
    // = 0x7ffc1000 and pc = 0x7f00abcd. A syscall number written in decimal still parses here, as
    // hex.
    while (i < len) {
        while (i < len && (s.line[i] == ' ' || s.line[i] == '\n')) ++i;
        if (i >= len) break;
        size_t start = i;
        while (i < len && s.line[i] != ' ' && s.line[i] != '\n') ++i;
        size_t k = start;
        uint64_t v = 0;
        bool hex = parseHex(s.line, i, &k, &v) && k == i;
        // The "-1" form starts with '-', which parseHex rejects, so the first field is also
        // accepted when it begins with '-'.
        if (fields == 0 && !hex && s.line[start] != '-') return false; // "running"
        values[0] = values[1];
        values[1] = v;
        ++fields;
    }
    // Fewer than three fields leave no sp and pc after the leading field.
    if (fields < 3) return false;
    *sp = values[0];
    *pc = values[1];
    // A zero stack pointer counts as having no registers.
    return *sp != 0;
}

// Thread ids are gathered first and read afterwards, in directory order. The crashing thread takes
// its sp and pc from the signal context, and every other thread from its syscall file.
void listThreads(Scratch& s, const DumpRequest& rq) {
    s.threadCount = 0;
    int dirfd = static_cast<int>(sysOpen("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool sawCrashing = false;
    if (dirfd >= 0) {
        // Names first: the per-thread reads below reuse the I/O buffer.
        forEachEntry(dirfd, s, [&](const char* name) {
            int tid = 0;
            if (!parseDecimal(name, &tid) || s.threadCount >= Scratch::kMaxThreads) return;
            if (tid == rq.threadId) sawCrashing = true;
            s.threads[s.threadCount++] = ThreadSlot{tid, false, 0, 0, -1};
        });
        sysClose(dirfd);
    }
    if (!sawCrashing) {
        // When the list is full and lacks the crashing thread, the last slot is given up. This
        // guarantees the crashing thread a slot, which writeException's context offset relies on.
        if (s.threadCount == Scratch::kMaxThreads) --s.threadCount;
        s.threads[s.threadCount++] = ThreadSlot{rq.threadId, false, 0, 0, -1};
    }
    for (size_t i = 0; i < s.threadCount; ++i) {
        ThreadSlot& t = s.threads[i];
        if (t.tid == rq.threadId) {
            t.hasRegisters = true;
            t.sp = static_cast<uint64_t>(rq.context->uc_mcontext.gregs[REG_RSP]);
            t.pc = static_cast<uint64_t>(rq.context->uc_mcontext.gregs[REG_RIP]);
        } else {
            t.hasRegisters = blockedThreadRegisters(s, t.tid, &t.sp, &t.pc);
        }
    }
}

// Stack blocks come first in s.blocks, so planIndirect can tell them apart by index. Each block
// runs from sp minus the red zone (clamped to the region start) up to the region end, within the
// caps. For example, with sp = R + 0x100 and a region [R, R + 0x21000), start is R + 0x80 and size
// is 0x21000 - 0x80 = 135040 bytes.
void planStacks(Scratch& s, const DumpRequest& rq) {
    s.blockCount = 0;
    uint64_t total = 0;
    for (size_t i = 0; i < s.threadCount; ++i) {
        ThreadSlot& t = s.threads[i];
        if (!t.hasRegisters || s.blockCount >= Scratch::kMaxBlocks) continue;
        const Region* r = regionOf(s, t.sp);
        // Stacks in unknown, non-writable or excluded regions are left out, and the thread's
        // stackBlock stays -1.
        if (!r || (r->perms & (kRead | kWrite)) != (kRead | kWrite) || isExcluded(rq, r->start, r->end)) continue;
        uint64_t start = t.sp - kRedZone < r->start ? r->start : t.sp - kRedZone;
        uint64_t size = r->end - start;
        if (size > kMaxStackBytes) size = kMaxStackBytes;
        if (total + size > kMaxAllStackBytes) continue;
        total += size;
        t.stackBlock = static_cast<int>(s.blockCount);
        s.blocks[s.blockCount++] = Block{start, size};
    }
}

// ---- indirectly referenced memory ----------------------------------------------------------

void addReferenced(Scratch& s, const DumpRequest& rq, uint64_t value, size_t firstIndirect, uint64_t* total) {
    if (value < 4096) return;
    const Region* r = regionOf(s, value);
    if (!r || !(r->perms & kRead) || (r->perms & kExec)) return;
    if ((rq.dumpType & kDumpWithPrivateReadWriteMemory) && isPrivateWritable(s, rq, *r)) return; // already in the dump
    if (isExcluded(rq, r->start, r->end)) return;
    uint64_t start = value - kIndirectSpan < r->start ? r->start : value - kIndirectSpan;
    uint64_t end = value + kIndirectSpan > r->end ? r->end : value + kIndirectSpan;
    // Only indirect blocks are searched, and the first one that overlaps or touches the new span
    // absorbs it. Only the growth is charged: blocks [0x4F80, 0x5080) and [0x4FC0, 0x50C0) merge
    // into 320 bytes, adding 64 to *total.
    for (size_t i = firstIndirect; i < s.blockCount; ++i) {
        Block& b = s.blocks[i];
        uint64_t bend = b.start + b.size;
        if (start <= bend && end >= b.start) {
            uint64_t ns = start < b.start ? start : b.start;
            uint64_t ne = end > bend ? end : bend;
            *total += (ne - ns) - b.size;
            b.start = ns;
            b.size = ne - ns;
            return;
        }
    }
    if (s.blockCount >= Scratch::kMaxBlocks || s.blockCount - firstIndirect >= kMaxIndirectBlocks) return;
    if (*total + (end - start) > kMaxIndirectBytes) return;
    *total += end - start;
    s.blocks[s.blockCount++] = Block{start, end - start};
}

// first marks where the indirect blocks begin. The candidates are the crashing thread's general
// registers, then every aligned 8-byte word of its stack block.
void planIndirect(Scratch& s, const DumpRequest& rq) {
    size_t first = s.blockCount;
    uint64_t total = 0;
    const greg_t* g = rq.context->uc_mcontext.gregs;
    const int regs[] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RBP, REG_R8,
                        REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    for (int reg : regs) addReferenced(s, rq, static_cast<uint64_t>(g[reg]), first, &total);
    // Words of the crashing thread's stack, copied by the kernel (no fault on a bad page).
    for (size_t i = 0; i < s.threadCount; ++i) {
        const ThreadSlot& t = s.threads[i];
        if (t.tid != rq.threadId || t.stackBlock < 0) continue;
        Block stack = s.blocks[t.stackBlock];
        for (uint64_t off = 0; off < stack.size; off += Scratch::kIoSize) {
            uint64_t n = stack.size - off < Scratch::kIoSize ? stack.size - off : Scratch::kIoSize;
            struct iovec local{s.io, n};
            struct iovec remote{reinterpret_cast<void*>(stack.start + off), n};
            // process_vm_readv on the own pid copies through the kernel, so an unreadable page
            // gives a short count or an error rather than a fault. The scan of that stack stops at
            // the first failed chunk.
            long got = syscall(SYS_process_vm_readv, rq.processId, &local, 1, &remote, 1, 0);
            if (got <= 0) break;
            for (long k = 0; k + 8 <= got; k += 8) {
                uint64_t v;
                copyBytes(&v, s.io + k, 8);
                addReferenced(s, rq, v, first, &total);
            }
        }
    }
}

// ---- private read-write memory -------------------------------------------------------------

void addRange(Scratch& s, uint64_t start, uint64_t size, uint64_t* budget) {
    if (size > *budget) size = *budget;
    if (size == 0 || s.rangeCount >= Scratch::kMaxRanges) return;
    if (s.rangeCount > 0) {
        MemoryDescriptor64& last = s.ranges[s.rangeCount - 1];
        if (last.StartOfMemoryRange + last.DataSize == start) {
            last.DataSize += size;
            *budget -= size;
            return;
        }
    }
    s.ranges[s.rangeCount++] = MemoryDescriptor64{start, size};
    *budget -= size;
}

// Pages that hold data (present or swapped out, from /proc/self/pagemap); untouched pages of a
// mapping read as zeros and are left out. Without the pagemap every page counts.
void planPrivateMemory(Scratch& s, const DumpRequest& rq) {
    s.rangeCount = 0;
    uint64_t budget = rq.maxMemoryBytes;
    uint64_t page = rq.system->pageSize;
    int pagemap = static_cast<int>(sysOpen("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    auto* entries = reinterpret_cast<uint64_t*>(s.io);
    const uint64_t perRead = Scratch::kIoSize / 8;
    for (size_t i = 0; i < s.regionCount && budget > 0; ++i) {
        const Region& r = s.regions[i];
        if (!isPrivateWritable(s, rq, r)) continue;
        if (pagemap < 0) {
            addRange(s, r.start, r.end - r.start, &budget);
            continue;
        }
        uint64_t pages = (r.end - r.start) / page;
        uint64_t runStart = 0, runPages = 0;
        for (uint64_t p = 0; p < pages && budget > 0; p += perRead) {
            uint64_t count = pages - p < perRead ? pages - p : perRead;
            long got = sysPread(pagemap, entries, count * 8, (r.start / page + p) * 8);
            uint64_t valid = got > 0 ? static_cast<uint64_t>(got) / 8 : 0;
            for (uint64_t k = 0; k < count; ++k) {
                // Entries missing after a short or failed read count as used, so a pagemap failure
                // errs toward including memory.
                bool used = k >= valid || (entries[k] & (uint64_t(3) << 62)) != 0;
                uint64_t addr = r.start + (p + k) * page;
                if (used) {
                    if (runPages == 0) runStart = addr;
                    ++runPages;
                } else if (runPages) {
                    addRange(s, runStart, runPages * page, &budget);
                    runPages = 0;
                }
            }
        }
        if (runPages) addRange(s, runStart, runPages * page, &budget);
    }
    if (pagemap >= 0) sysClose(pagemap);
}

// ---- handles -------------------------------------------------------------------------------

void listHandles(Scratch& s, const DumpRequest& rq, int* dirfdOut) {
    s.handleCount = 0;
    int dirfd = static_cast<int>(sysOpen("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    *dirfdOut = dirfd;
    if (dirfd < 0) return;
    forEachEntry(dirfd, s, [&](const char* name) {
        int fd = 0;
        if (!parseDecimal(name, &fd) || fd == dirfd || fd == rq.fd) return;
        if (s.handleCount < Scratch::kMaxHandles) s.handles[s.handleCount++] = fd;
    });
}

// ---- Windows names for Linux paths ---------------------------------------------------------

// The Windows form of a Linux path through the prepared drive table, into units.
uint32_t windowsName(const PreparedSystem& sys, const char* path, size_t n, uint16_t* units, size_t max) {
    const PreparedSystem::DriveRoot* best = nullptr;
    for (uint32_t d = 0; d < sys.driveCount; ++d) {
        const auto& dr = sys.drives[d];
        bool match = dr.length == 1 ? (n > 0 && path[0] == '/')
                                    : (n >= dr.length && startsWith(path, n, dr.root) &&
                                       (n == dr.length || path[dr.length] == '/'));
        if (match && (!best || dr.length > best->length)) best = &dr;
    }
    // Relative and unmatched paths are converted unchanged.
    if (!best || n == 0 || path[0] != '/') return toUtf16(path, n, units, max);
    size_t skip = best->length == 1 ? 0 : best->length;
    if (max < 3) return 0;
    units[0] = static_cast<uint16_t>(best->letter);
    units[1] = ':';
    uint32_t count = 2;
    if (skip == n) {
        units[count++] = '\\';
        return count;
    }
    count += toUtf16(path + skip, n - skip, units + 2, max - 2);
    // Only the units after "X:" are converted to backslashes.
    for (uint32_t k = 2; k < count; ++k)
        if (units[k] == '/') units[k] = '\\';
    return count;
}

// A module starts at the first mapping (offset 0) of a mapped file and ends with the last mapping
// of the same file (anonymous mappings such as .bss may lie between); it counts when one of its
// mappings is executable. *last receives the index of its last mapping.
bool moduleAt(const Scratch& s, size_t i, size_t* last) {
    const Region& r = s.regions[i];
    if (r.offset != 0 || r.pathLength == 0 || pathOf(s, r)[0] != '/' || r.inode == 0) return false;
    *last = i;
    bool exec = r.perms & kExec;
    for (size_t j = i + 1; j < s.regionCount; ++j) {
        const Region& q = s.regions[j];
        if (q.inode == r.inode && q.device == r.device) {
            *last = j;
            exec = exec || (q.perms & kExec);
        } else if (q.pathLength != 0 || j > *last + 2) {
            break;
        }
    }
    return exec;
}

// ---- the context of the crashing thread ----------------------------------------------------

void contextFrom(const ucontext_t* uc, ContextAmd64& c) {
    // Zeroing first leaves every field not set below at 0.
    zeroBytes(&c, sizeof c);
    const greg_t* g = uc->uc_mcontext.gregs;
    c.ContextFlags = kContextControl | kContextInteger | kContextSegments;
    c.Rax = static_cast<uint64_t>(g[REG_RAX]);
    c.Rcx = static_cast<uint64_t>(g[REG_RCX]);
    c.Rdx = static_cast<uint64_t>(g[REG_RDX]);
    c.Rbx = static_cast<uint64_t>(g[REG_RBX]);
    c.Rsp = static_cast<uint64_t>(g[REG_RSP]);
    c.Rbp = static_cast<uint64_t>(g[REG_RBP]);
    c.Rsi = static_cast<uint64_t>(g[REG_RSI]);
    c.Rdi = static_cast<uint64_t>(g[REG_RDI]);
    c.R8 = static_cast<uint64_t>(g[REG_R8]);
    c.R9 = static_cast<uint64_t>(g[REG_R9]);
    c.R10 = static_cast<uint64_t>(g[REG_R10]);
    c.R11 = static_cast<uint64_t>(g[REG_R11]);
    c.R12 = static_cast<uint64_t>(g[REG_R12]);
    c.R13 = static_cast<uint64_t>(g[REG_R13]);
    c.R14 = static_cast<uint64_t>(g[REG_R14]);
    c.R15 = static_cast<uint64_t>(g[REG_R15]);
    c.Rip = static_cast<uint64_t>(g[REG_RIP]);
    c.EFlags = static_cast<uint32_t>(g[REG_EFL]);
    uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
    // REG_CSGSFS packs four 16-bit lanes, which are read from low to high.
    c.SegCs = static_cast<uint16_t>(csgsfs & 0xffff);
    c.SegGs = static_cast<uint16_t>((csgsfs >> 16) & 0xffff);
    c.SegFs = static_cast<uint16_t>((csgsfs >> 32) & 0xffff);
    c.SegSs = static_cast<uint16_t>((csgsfs >> 48) & 0xffff);
    // When fpregs is null, FltSave stays zero and the floating-point flag is not set.
    if (uc->uc_mcontext.fpregs) {
        copyBytes(c.FltSave, uc->uc_mcontext.fpregs, sizeof c.FltSave);
        c.MxCsr = uc->uc_mcontext.fpregs->mxcsr;
        c.ContextFlags |= kContextFloatingPoint;
    }
}

// The kind of access of an access violation (the first exception parameter), from the page-fault
// error code the kernel saved.
uint32_t accessKind(const DumpRequest& rq) {
    // Other signals carry no page-fault error code and report a read.
    if (rq.signal != SIGSEGV && rq.signal != SIGBUS) return kAccessRead;
    uint64_t err = static_cast<uint64_t>(rq.context->uc_mcontext.gregs[REG_ERR]);
    // An instruction fetch takes precedence over the write bit.
    if (err & kPageFaultInstructionFetch) return kAccessExecute;
    if (err & kPageFaultWrite) return kAccessWrite;
    return kAccessRead;
}

} // namespace

// Maps a Linux signal and its si_code to an exception code. Each listed SIGFPE code has its own
// value, and unlisted codes fall to the invalid-operation value. Signals not listed here get the
// default value.
uint32_t exceptionCodeFor(int signal, int code) {
    switch (signal) {
    case SIGSEGV: return 0xC0000005u; // access violation
    case SIGBUS: return code == BUS_ADRALN ? 0x80000002u /* datatype misalignment */ : 0xC0000006u /* in-page error */;
    case SIGILL: return code == ILL_PRVOPC ? 0xC0000096u /* privileged instruction */ : 0xC000001Du /* illegal instruction */;
    case SIGFPE:
        switch (code) {
        case FPE_INTDIV: return 0xC0000094u;
        case FPE_INTOVF: return 0xC0000095u;
        case FPE_FLTDIV: return 0xC000008Eu;
        case FPE_FLTOVF: return 0xC0000091u;
        case FPE_FLTUND: return 0xC0000093u;
        case FPE_FLTRES: return 0xC000008Fu;
        case FPE_FLTSUB: return 0xC000008Cu;
        default: return 0xC0000090u; // invalid floating-point operation
        }
    case SIGABRT: return 0x40000015u; // fatal application exit
    case SIGTRAP: return code == TRAP_TRACE ? 0x80000004u /* single step */ : 0x80000003u /* breakpoint */;
    case SIGSYS: return 0xC000001Cu; // invalid system service
    default: return 0xC0000001u;
    }
}

namespace {

// The handle types named in a dump's handle data.
enum HandleType : int { kFileHandle, kSocketHandle, kPipeHandle, kAnonymousInodeHandle, kOtherHandle, kHandleTypes };
// Indexed by HandleType, so the order must match the enum.
const char* const kHandleTypeNames[kHandleTypes] = {"File", "Socket", "Pipe", "AnonymousInode", "Other"};

// Classifies readlink text: an absolute path counts as a file. The kernel's "socket:", "pipe:" and
// "anon_inode:" forms are matched by prefix, and an empty link is Other.
HandleType handleTypeOf(const char* link, size_t n) {
    if (n > 0 && link[0] == '/') return kFileHandle;
    if (startsWith(link, n, "socket:")) return kSocketHandle;
    if (startsWith(link, n, "pipe:")) return kPipeHandle;
    if (startsWith(link, n, "anon_inode:")) return kAnonymousInodeHandle;
    return kOtherHandle;
}

// A list stream starts with its 32-bit count.
constexpr uint64_t kCountSize = sizeof(uint32_t);

// One dump being written: the output, the stream directory, and one function per stream. The
// layout: header, directory, then the streams in the order written, the private memory last (its
// data may take the file past 4 GiB, beyond what 32-bit offsets reach).
class DumpWriter {
public:
    // The header and directory are reserved at the start of the file. finish fills them once the
    // number of streams is known.
    explicit DumpWriter(const DumpRequest& rq)
        : rq_(rq), s_(*rq.scratch), out_(rq.fd, s_.zeros, rq.system->pageSize) {
        headerOff_ = out_.alloc(sizeof(Header));
        directoryOff_ = out_.alloc(sizeof directory_);
    }

    void writeSystemInfo();
    void writeMiscInfo();
    // Lays out the thread list (records, then one context per thread) and the memory list
    // (descriptors, then the data of each block), so that the records can name their data.
    void layOutThreadsAndMemory();
    void writeThreadList();
    void writeException();
    void writeMemoryList();
    void writeModuleList();
    void writeHandleData();
    void writeMemory64List();
    // The directory and the header; whether every write succeeded.
    bool finish();

private:
    // The size is truncated to 32 bits. The offset passes through rva32, so an offset past 4 GiB
    // fails the dump.
    void addStream(uint32_t type, uint64_t size, uint64_t offset) {
        directory_[streams_++] = Directory{type, {static_cast<uint32_t>(size), rva32(offset, out_)}};
    }

    const DumpRequest& rq_;
    Scratch& s_;
    Out out_;
    Directory directory_[kMaxStreams];
    uint32_t streams_ = 0;
    uint64_t headerOff_ = 0;
    uint64_t directoryOff_ = 0;
    uint64_t threadListOff_ = 0;
    uint64_t contextsOff_ = 0;
    uint64_t memoryListOff_ = 0;
    // Set by writeThreadList and read by writeException, which must therefore run after it.
    uint64_t crashingContextOff_ = 0;
};

void DumpWriter::writeSystemInfo() {
    // The record is reserved before the version string is, so the string follows it. The record is
    // written once the string's offset is known.
    uint64_t off = out_.alloc(sizeof(SystemInfo));
    SystemInfo info = rq_.system->info;
    info.CSDVersionRva = rva32(out_.string(rq_.system->csdVersion, rq_.system->csdUnits), out_);
    out_.at(off, &info, sizeof info);
    addStream(kSystemInfoStream, sizeof(SystemInfo), off);
}

void DumpWriter::writeMiscInfo() {
    // The flags mark only the process id as valid.
    MiscInfo misc{sizeof(MiscInfo), kMiscProcessId, static_cast<uint32_t>(rq_.processId), 0, 0, 0};
    uint64_t off = out_.alloc(sizeof misc);
    out_.at(off, &misc, sizeof misc);
    addStream(kMiscInfoStream, sizeof misc, off);
}

// Every offset is fixed here before anything is written. A thread's stack descriptor can then name
// its data in blockData before writeMemoryList copies it. Must run before writeThreadList and
// writeMemoryList.
void DumpWriter::layOutThreadsAndMemory() {
    threadListOff_ = out_.alloc(kCountSize + uint64_t(s_.threadCount) * sizeof(Thread));
    contextsOff_ = out_.alloc(uint64_t(s_.threadCount) * sizeof(ContextAmd64), 16);
    memoryListOff_ = out_.alloc(kCountSize + uint64_t(s_.blockCount) * sizeof(MemoryDescriptor));
    for (size_t b = 0; b < s_.blockCount; ++b) s_.blockData[b] = out_.alloc(s_.blocks[b].size, 16);
}

// The crashing thread with its full context, the others with what the kernel tells of a blocked
// thread (stack and instruction pointer), or nothing.
void DumpWriter::writeThreadList() {
    uint32_t count = static_cast<uint32_t>(s_.threadCount);
    out_.at(threadListOff_, &count, kCountSize);
    for (uint32_t i = 0; i < count; ++i) {
        const ThreadSlot& t = s_.threads[i];
        // A single scratch context is filled and written for each thread in turn.
        ContextAmd64& c = s_.context;
        uint64_t contextOff = contextsOff_ + uint64_t(i) * sizeof(ContextAmd64);
        if (t.tid == rq_.threadId) {
            contextFrom(rq_.context, c);
            crashingContextOff_ = contextOff;
        } else {
            zeroBytes(&c, sizeof c);
            // A thread without registers gets only the architecture flag and zero registers.
            c.ContextFlags = t.hasRegisters ? kContextControl : kContextAmd64;
            c.Rsp = t.sp;
            c.Rip = t.pc;
        }
        out_.at(contextOff, &c, sizeof c);
        Thread record{};
        record.ThreadId = static_cast<uint32_t>(t.tid);
        record.ThreadContext = LocationDescriptor{sizeof(ContextAmd64), rva32(contextOff, out_)};
        // A thread without a stack block keeps an all-zero Stack.
        if (t.stackBlock >= 0) {
            const Block& b = s_.blocks[t.stackBlock];
            record.Stack.StartOfMemoryRange = b.start;
            record.Stack.Memory =
                LocationDescriptor{static_cast<uint32_t>(b.size), rva32(s_.blockData[t.stackBlock], out_)};
        }
        out_.at(threadListOff_ + kCountSize + uint64_t(i) * sizeof(Thread), &record, sizeof record);
    }
    addStream(kThreadListStream, kCountSize + uint64_t(count) * sizeof(Thread), threadListOff_);
}

void DumpWriter::writeException() {
    ExceptionStream ex{};
    ex.ThreadId = static_cast<uint32_t>(rq_.threadId);
    ex.Exception.ExceptionCode = rq_.exceptionCode;
    ex.Exception.ExceptionFlags = kExceptionNoncontinuable;
    // The exception address is the crashing instruction pointer, and parameter 1 is the faulting
    // address from siginfo.
    ex.Exception.ExceptionAddress = static_cast<uint64_t>(rq_.context->uc_mcontext.gregs[REG_RIP]);
    ex.Exception.NumberParameters = kExceptionParameters;
    ex.Exception.ExceptionInformation[kParameterAccess] = accessKind(rq_);
    ex.Exception.ExceptionInformation[kParameterAddress] = reinterpret_cast<uint64_t>(rq_.info->si_addr);
    ex.Exception.ExceptionInformation[kParameterSignal] = static_cast<uint64_t>(rq_.signal);
    // si_code is sign-extended, so a negative code such as -6 becomes 0xFFFFFFFFFFFFFFFA.
    ex.Exception.ExceptionInformation[kParameterSignalCode] =
        static_cast<uint64_t>(static_cast<int64_t>(rq_.info->si_code));
    // Points at the same context writeThreadList wrote for the crashing thread.
    ex.ThreadContext = LocationDescriptor{sizeof(ContextAmd64), rva32(crashingContextOff_, out_)};
    uint64_t off = out_.alloc(sizeof ex);
    out_.at(off, &ex, sizeof ex);
    addStream(kExceptionStream, sizeof ex, off);
}

// Stacks and referenced memory.
void DumpWriter::writeMemoryList() {
    uint32_t count = static_cast<uint32_t>(s_.blockCount);
    out_.at(memoryListOff_, &count, kCountSize);
    for (uint32_t b = 0; b < count; ++b) {
        MemoryDescriptor d{s_.blocks[b].start,
                           LocationDescriptor{static_cast<uint32_t>(s_.blocks[b].size), rva32(s_.blockData[b], out_)}};
        out_.at(memoryListOff_ + kCountSize + uint64_t(b) * sizeof d, &d, sizeof d);
        // Copies the block into the space reserved in layOutThreadsAndMemory. Unreadable pages
        // become zeros.
        out_.memoryAt(s_.blockData[b], s_.blocks[b].start, s_.blocks[b].size);
    }
    addStream(kMemoryListStream, kCountSize + uint64_t(count) * sizeof(MemoryDescriptor), memoryListOff_);
}

// Each mapped file with an executable mapping, from its first mapping (offset 0) to the last
// mapping of the same file.
void DumpWriter::writeModuleList() {
    // The first pass counts modules so that the list size is fixed before the name strings are
    // allocated after it. The second pass repeats the same test.
    uint32_t count = 0;
    size_t last = 0;
    for (size_t i = 0; i < s_.regionCount; ++i)
        if (moduleAt(s_, i, &last)) ++count;
    uint64_t listSize = kCountSize + uint64_t(count) * sizeof(Module);
    uint64_t listOff = out_.alloc(listSize);
    out_.at(listOff, &count, kCountSize);
    uint32_t written = 0;
    for (size_t i = 0; i < s_.regionCount && written < count; ++i) {
        if (!moduleAt(s_, i, &last)) continue;
        const Region& r = s_.regions[i];
        Module m{};
        m.BaseOfImage = r.start;
        uint64_t size = s_.regions[last].end - r.start;
        // Images larger than 4 GiB are clamped to the 32-bit field.
        m.SizeOfImage = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
        uint32_t units = windowsName(*rq_.system, pathOf(s_, r), r.pathLength, s_.units, Scratch::kMaxUnits);
        m.ModuleNameRva = rva32(out_.string(s_.units, units), out_);
        out_.at(listOff + kCountSize + uint64_t(written) * sizeof m, &m, sizeof m);
        ++written;
    }
    addStream(kModuleListStream, listSize, listOff);
}

// The process's file descriptors, as handles.
void DumpWriter::writeHandleData() {
    int dirfd = -1;
    listHandles(s_, rq_, &dirfd);
    uint32_t count = static_cast<uint32_t>(s_.handleCount);
    // Reserves the header and all descriptors first; type and object names are allocated after
    // them.
    HandleDataStream header{sizeof(HandleDataStream), sizeof(HandleDescriptor), count, 0};
    uint64_t size = sizeof header + uint64_t(count) * sizeof(HandleDescriptor);
    uint64_t off = out_.alloc(size);
    out_.at(off, &header, sizeof header);
    // Each type name is written once and shared. Zero means not yet written, since offset 0 holds
    // the header and never a string.
    uint64_t typeNameOff[kHandleTypes] = {};
    for (uint32_t i = 0; i < count; ++i) {
        int fd = s_.handles[i];
        HandleDescriptor d{};
        d.Handle = static_cast<uint64_t>(fd);
        d.HandleCount = 1;
        char name[16];
        name[formatDecimal(static_cast<uint64_t>(fd), name)] = 0;
        // readlinkat does not NUL-terminate, so n carries the length. On failure n is 0, the
        // handle is classed Other and it gets no object name.
        long len = dirfd >= 0 ? syscall(SYS_readlinkat, dirfd, name, s_.line, sizeof s_.line) : -1;
        size_t n = len > 0 ? static_cast<size_t>(len) : 0;
        HandleType type = handleTypeOf(s_.line, n);
        if (!typeNameOff[type]) {
            const char* t = kHandleTypeNames[type];
            uint32_t units = toUtf16(t, textLength(t), s_.units, Scratch::kMaxUnits);
            typeNameOff[type] = out_.string(s_.units, units);
        }
        d.TypeNameRva = rva32(typeNameOff[type], out_);
        if (n > 0) {
            uint32_t units = type == kFileHandle ? windowsName(*rq_.system, s_.line, n, s_.units, Scratch::kMaxUnits)
                                                 : toUtf16(s_.line, n, s_.units, Scratch::kMaxUnits);
            d.ObjectNameRva = rva32(out_.string(s_.units, units), out_);
        }
        // The access mode from F_GETFL sets the read and write bits: O_RDWR sets both.
        long flags = syscall(SYS_fcntl, fd, F_GETFL);
        if (flags >= 0) {
            long mode = flags & O_ACCMODE;
            if (mode == O_RDONLY || mode == O_RDWR) d.GrantedAccess |= kFileGenericRead;
            if (mode == O_WRONLY || mode == O_RDWR) d.GrantedAccess |= kFileGenericWrite;
        }
        long fdFlags = syscall(SYS_fcntl, fd, F_GETFD);
        // A descriptor without close-on-exec is marked inheritable.
        if (fdFlags >= 0 && !(fdFlags & FD_CLOEXEC)) d.Attributes = kObjInherit;
        out_.at(off + sizeof header + uint64_t(i) * sizeof d, &d, sizeof d);
    }
    if (dirfd >= 0) sysClose(dirfd);
    addStream(kHandleDataStream, size, off);
}

// Private read-write memory: the descriptors, then all the data in one run.
void DumpWriter::writeMemory64List() {
    // Every range's data lies back to back from a single base offset. Range i starts at dataOff
    // plus the sizes of ranges 0 through i-1, so the descriptors need no offsets of their own.
    uint64_t count = s_.rangeCount;
    uint64_t listSize = sizeof(Memory64List) + count * sizeof(MemoryDescriptor64);
    uint64_t listOff = out_.alloc(listSize);
    uint64_t dataOff = out_.alloc(0, 16);
    // Only the cursor moves here, past all the data; nothing else is allocated after it.
    for (uint64_t i = 0; i < count; ++i) out_.alloc(s_.ranges[i].DataSize, 1);
    Memory64List header{count, dataOff};
    out_.at(listOff, &header, sizeof header);
    out_.at(listOff + sizeof header, s_.ranges, count * sizeof(MemoryDescriptor64));
    uint64_t at = dataOff;
    for (uint64_t i = 0; i < count; ++i) {
        out_.memoryAt(at, s_.ranges[i].StartOfMemoryRange, s_.ranges[i].DataSize);
        at += s_.ranges[i].DataSize;
    }
    addStream(kMemory64ListStream, listSize, listOff);
}

bool DumpWriter::finish() {
    // The directory is written last, once streams_ is final.
    out_.at(directoryOff_, directory_, streams_ * sizeof(Directory));
    struct timespec now{};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
    // The timestamp is the CLOCK_REALTIME seconds, truncated to 32 bits.
    Header header{kSignature, kVersion, streams_, rva32(directoryOff_, out_), 0, static_cast<uint32_t>(now.tv_sec),
                  rq_.dumpType};
    out_.at(headerOff_, &header, sizeof header);
    // False if any write failed or any offset passed 4 GiB.
    return out_.ok();
}

} // namespace

// All planning happens before any writing, in this order. readMaps supplies the regions.
// listThreads supplies the threads and their registers. planStacks needs both, and planIndirect
// appends its blocks after the stack blocks. planPrivateMemory builds the 64-bit ranges. The
// writers then run in file order, with the 64-bit memory last.
bool writeMinidump(const DumpRequest& rq) {
    Scratch& s = *rq.scratch;
    const bool indirectMemory = rq.dumpType & kDumpWithIndirectlyReferencedMemory;
    const bool privateMemory = rq.dumpType & kDumpWithPrivateReadWriteMemory;
    const bool handleData = rq.dumpType & kDumpWithHandleData;
    readMaps(s);
    listThreads(s, rq);
    planStacks(s, rq);
    if (indirectMemory) planIndirect(s, rq);
    // Resets the ranges so that a disabled private-memory option leaves none behind from an
    // earlier use of the same Scratch.
    s.rangeCount = 0;
    if (privateMemory) planPrivateMemory(s, rq);

    DumpWriter dump(rq);
    dump.writeSystemInfo();
    dump.writeMiscInfo();
    dump.layOutThreadsAndMemory();
    dump.writeThreadList();
    dump.writeException();
    dump.writeMemoryList();
    dump.writeModuleList();
    if (handleData) dump.writeHandleData();
    if (privateMemory) dump.writeMemory64List();
    return dump.finish();
}

} // namespace crashdump::detail
