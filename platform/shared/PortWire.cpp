#include "shared/PortWire.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "objects/Futex.h"
#include "host/machine.h"
#include "host/accounts.h"
#include "host/text.h"
#include "shared/Hex.h"

namespace platform::ports {

namespace {

bool sendPacket(int fd, const void* a, size_t alen, const void* b, size_t blen, int passed = -1) {
    iovec iov[2];
    iov[0].iov_base = const_cast<void*>(a);
    iov[0].iov_len = alen;
    iov[1].iov_base = const_cast<void*>(b);
    iov[1].iov_len = blen;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = blen ? 2 : 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passed >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
    }
    for (;;) {
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<size_t>(n) == alen + blen;
        if (errno != EINTR) return false;
    }
}

// One packet into buf; returns its length, 0 at the orderly end, -1 on failure or truncation.
// With `passed`, a descriptor that came with the packet is kept there (-1 when none came);
// without it, none is accepted (the kernel closes what a peer sends along).
ssize_t recvPacket(int fd, uint8_t* buf, size_t size, int* passed = nullptr) {
    iovec iov{buf, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passed) {
        *passed = -1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    for (;;) {
        ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (passed && n >= 0) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int d;
                    std::memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof d);
                    if (*passed < 0) *passed = d;
                    else ::close(d);
                }
            }
        }
        if (n > 0 && (msg.msg_flags & MSG_TRUNC)) {
            if (passed && *passed >= 0) ::close(*passed);
            if (passed) *passed = -1;
            return -1;
        }
        return n;
    }
}

} // namespace

bool sendFrame(int fd, const FrameHeader& header, const void* payload, size_t length, int passed) {
    FrameHeader h = header;
    h.payloadLength = length;
    const auto* p = static_cast<const uint8_t*>(payload);
    size_t first = length < kChunkBytes ? length : kChunkBytes;
    if (!sendPacket(fd, &h, sizeof(h), p, first, passed)) return false;
    for (size_t done = first; done < length;) {
        size_t n = length - done < kChunkBytes ? length - done : kChunkBytes;
        if (!sendPacket(fd, p + done, n, nullptr, 0)) return false;
        done += n;
    }
    return true;
}

RecvResult recvFrame(int fd, Frame& frame, uint64_t maxPayload, int* passed) {
    // A packet may be a whole chunk: it is read into this thread's room for one, allocated at the
    // thread's first frame and never cleared (most frames are a header and a few hundred bytes).
    thread_local const std::unique_ptr<uint8_t[]> room(new uint8_t[sizeof(FrameHeader) + kChunkBytes]);
    uint8_t* const packet = room.get();
    ssize_t n = recvPacket(fd, packet, sizeof(FrameHeader) + kChunkBytes, passed);
    if (n == 0) return RecvResult::Closed;
    if (n < static_cast<ssize_t>(sizeof(FrameHeader))) return RecvResult::Error;
    std::memcpy(&frame.header, packet, sizeof(FrameHeader));
    uint64_t total = frame.header.payloadLength;
    size_t first = static_cast<size_t>(n) - sizeof(FrameHeader);
    if (total > kMaxPayloadBytes || total > maxPayload || first > total || (first < total && first != kChunkBytes))
        return RecvResult::Error;
    frame.payload.resize(static_cast<size_t>(total));
    if (first) std::memcpy(frame.payload.data(), packet + sizeof(FrameHeader), first);
    for (size_t done = first; done < total;) {
        ssize_t m = recvPacket(fd, frame.payload.data() + done, static_cast<size_t>(total) - done);
        if (m <= 0) return RecvResult::Error;
        done += static_cast<size_t>(m);
    }
    return RecvResult::Ok;
}

int makeReceiveRing(ReceiveRing** mapped) {
    *mapped = nullptr;
    const int fd = ::memfd_create("port-receives", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    // Sealed at its size: the client can neither shrink it under the server's reads nor grow it.
    void* page = MAP_FAILED;
    if (::ftruncate(fd, kReceiveRingBytes) == 0 &&
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        page = ::mmap(nullptr, kReceiveRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) {
        ::close(fd);
        return -1;
    }
    *mapped = static_cast<ReceiveRing*>(page);
    return fd;
}

ReceiveRing* mapReceiveRing(int fd) {
    if (fd < 0) return nullptr;
    struct stat st {};
    void* page = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(kReceiveRingBytes))
        page = ::mmap(nullptr, kReceiveRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return page == MAP_FAILED ? nullptr : static_cast<ReceiveRing*>(page);
}

void unmapReceiveRing(ReceiveRing* ring) {
    if (ring) ::munmap(ring, kReceiveRingBytes);
}

bool postReceive(ReceiveRing* ring, uint64_t id, bool* wake) {
    *wake = false;
    const uint32_t posted = __atomic_load_n(&ring->posted, __ATOMIC_RELAXED);
    if (posted - __atomic_load_n(&ring->taken, __ATOMIC_ACQUIRE) >= ReceiveRing::kSlots) return false;
    __atomic_store_n(&ring->ids[posted % ReceiveRing::kSlots], id, __ATOMIC_RELAXED);
    // Published, then the watcher looked for (a sender announces itself, then looks at `posted`:
    // one of the two sees the other).
    __atomic_store_n(&ring->posted, posted + 1, __ATOMIC_SEQ_CST);
    *wake = __atomic_load_n(&ring->watching, __ATOMIC_SEQ_CST) != 0;
    return true;
}

void announceReceiveWatcher(ReceiveRing* ring) { __atomic_store_n(&ring->watching, 1u, __ATOMIC_SEQ_CST); }

void waitForReceive(ReceiveRing* ring, uint32_t taken, const timespec* timeout) {
    if (__atomic_load_n(&ring->posted, __ATOMIC_SEQ_CST) == taken)
        ::syscall(SYS_futex, &ring->watching, FUTEX_WAIT, 1u, timeout, nullptr, 0);
    __atomic_store_n(&ring->watching, 0u, __ATOMIC_SEQ_CST);
}

void wakeReceiveWatcher(ReceiveRing* ring) {
    // Cleared first: a wake that comes before the watcher sleeps keeps it from sleeping.
    __atomic_store_n(&ring->watching, 0u, __ATOMIC_SEQ_CST);
    futexWakeAll(&ring->watching, true); // the page is shared between processes
}

bool portPaths(std::u16string_view name, std::string* socketPath, std::string* lockPath) {
    if (name.size() < 2 || name[0] != u'\\') return false;
    // Names are folded by the one case rule; the file name writes the letters A-Z in lower case.
    const std::wstring wide = upcaseName(utf16ToWide(name.substr(1)));
    std::string encoded;
    for (unsigned char c : wideToUtf8(wide)) {
        if (c >= 'A' && c <= 'Z') {
            encoded += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            hex::appendDigits(encoded, c, 2);
        }
    }
    std::string base = rootPath("ports") + "/" + encoded;
    if (socketPath) *socketPath = base + ".sock";
    if (lockPath) *lockPath = base + ".lock";
    return true;
}

bool ensurePortFolder() {
    std::string dir = rootPath("ports");
    if (::mkdir(dir.c_str(), 0755) == 0) {
        ::chmod(dir.c_str(), 0755); // whatever the umask, every account must reach the sockets
        return true;
    }
    return errno == EEXIST;
}

bool peerCredentials(int fd, ucred* out) {
    socklen_t len = sizeof(*out);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, out, &len) == 0 && len == sizeof(*out);
}

bool peerTrusted(const ucred& peer, uid_t self) { return isAdministratorAccount(peer.uid) || peer.uid == self; }

} // namespace platform::ports
