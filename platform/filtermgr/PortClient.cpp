#include "filtermgr/PortClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "objects/Futex.h"
#include "shared/NtStatusMap.h"
#include "shared/PortWire.h"
#include "nt/ntstatus.h"
#include "win/errors.h"
#include "host/errors.h"

namespace platform::ports {

namespace {

// How long close() waits for the server to finish the connection before it stops listening.
constexpr auto kCloseWait = std::chrono::seconds(5);

// What the 16-byte header of a received message holds.
struct MessageHeader {
    uint32_t replyLength;
    uint32_t reserved;
    uint64_t messageId;
};
static_assert(sizeof(MessageHeader) == 16);

HRESULT connectError(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED: return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); // nobody serves the name
    case EACCES:
    case EPERM: return E_ACCESSDENIED;
    default: return HRESULT_FROM_WIN32(win32FromErrno(err));
    }
}

} // namespace

HRESULT PortClient::connect(std::u16string_view name, const void* context, size_t contextSize,
                            std::unique_ptr<PortClient>* out) {
    out->reset();
    if (contextSize > 0xFFFF || (contextSize && !context)) return E_INVALIDARG;
    std::string socketPath;
    if (!portPaths(name, &socketPath, nullptr))
        return HRESULT_FROM_WIN32(name.empty() ? ERROR_INVALID_NAME : ERROR_BAD_PATHNAME);
    sockaddr_un addr{};
    if (socketPath.size() >= sizeof(addr.sun_path)) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);

    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return HRESULT_FROM_WIN32(win32FromErrno(errno));
    std::unique_ptr<PortClient> client(new PortClient(fd));
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return connectError(errno);

    // Only an administrator's port (or one of this account) may speak for the kernel.
    ucred server{};
    if (!peerCredentials(fd, &server) || !peerTrusted(server, ::geteuid())) return E_ACCESSDENIED;

    FrameHeader hello{};
    hello.kind = static_cast<uint32_t>(FrameKind::Connect);
    sendFrame(fd, hello, context, contextSize); // a refusing server may have closed already: read its answer
    Frame reply;
    int ring = -1;
    const RecvResult got = recvFrame(fd, reply, kMaxPayloadBytes, &ring);
    client->ring_ = mapReceiveRing(ring); // unmapped with the client, whatever comes next
    if (got != RecvResult::Ok || reply.header.kind != static_cast<uint32_t>(FrameKind::ConnectReply))
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (!NT_SUCCESS(reply.header.status)) return hresultFromNtStatus(reply.header.status);

    PortClient* raw = client.get();
    try {
        client->reader_ = std::thread([raw] { raw->readLoop(); });
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    *out = std::move(client);
    return S_OK;
}

PortClient::~PortClient() {
    close();
    if (fd_ >= 0) ::close(fd_);
    unmapReceiveRing(ring_);
}

bool PortClient::write(uint32_t kind, uint64_t id, uint32_t flags, uint32_t capacity, const void* payload,
                       size_t length) {
    FrameHeader h{};
    h.kind = kind;
    h.id = id;
    h.flags = flags;
    h.capacity = capacity;
    std::lock_guard<std::mutex> lock(writeMutex_);
    return sendFrame(fd_, h, payload, length);
}

void PortClient::readLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            readerCv_.wait(lock, [this] { return ended_ || (!turnHeld_ && readerNeededLocked()); });
            if (ended_) return;
            turnHeld_ = true;
            turnOwner_ = std::this_thread::get_id();
        }
        readOne(ReadMode::Wait);
        releaseTurn();
    }
}

PortClient::ReadResult PortClient::readOne(ReadMode mode) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return ReadResult::End;
    }
    if (mode != ReadMode::Ready) {
        // Polled first, so that a frame is counted in hand before it leaves the socket.
        pollfd p{fd_, POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, mode == ReadMode::Wait ? -1 : 0);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0 || (rc < 0 && mode == ReadMode::IfReady)) return ReadResult::Nothing;
    }
    frameInHand(+1);
    Frame frame;
    ReadResult result = ReadResult::Frame;
    if (recvFrame(fd_, frame) != RecvResult::Ok || !handleFrame(frame)) {
        endConnection();
        result = ReadResult::End;
    }
    frameInHand(-1);
    return result;
}

void PortClient::frameInHand(int delta) {
    if (delta < 0) handled_.fetch_add(1);
    __atomic_add_fetch(&inHand_, static_cast<uint32_t>(delta), __ATOMIC_SEQ_CST);
    if (inHandWaiters_.load() > 0) futexWakeAll(&inHand_, false);
}

bool PortClient::awaitOthersFrame() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_ || (turnHeld_ && turnOwner_ == std::this_thread::get_id())) return false;
    }
    // Holders read what is ready at once; the bound only keeps a wait from hanging on a fault.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    bool waited = false;
    inHandWaiters_.fetch_add(1); // before the count is read: a change after it wakes the sleep below
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Given back (what it left unread is the caller's to read), or the end.
            if (!turnHeld_ || ended_) {
                waited = true;
                break;
            }
        }
        uint32_t held = __atomic_load_n(&inHand_, __ATOMIC_SEQ_CST);
        if (held == 0) {
            // Nothing in hand: a frame still in the socket is the holder's next. One that left the
            // socket before this poll was counted before it left, and stays counted until it is
            // handled.
            pollfd p{fd_, POLLIN, 0};
            const bool readable = ::poll(&p, 1, 0) > 0;
            held = __atomic_load_n(&inHand_, __ATOMIC_SEQ_CST);
            if (held == 0 && !readable) break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const long long slice = std::min<long long>(left.count(), 10'000'000);
        timespec t{static_cast<time_t>(slice / 1'000'000'000), static_cast<long>(slice % 1'000'000'000)};
        ::syscall(SYS_futex, &inHand_, FUTEX_WAIT_PRIVATE, held, &t, nullptr, 0);
        waited = true;
    }
    inHandWaiters_.fetch_sub(1);
    return waited;
}

bool PortClient::handleFrame(Frame& frame) {
    const auto kind = static_cast<FrameKind>(frame.header.kind);
    if (kind == FrameKind::SendReply) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sends_.find(frame.header.id);
        if (it == sends_.end()) return true;
        PendingSend* p = it->second;
        sends_.erase(it);
        size_t n = std::min<size_t>(frame.payload.size(), p->output ? p->capacity : 0);
        if (n) std::memcpy(p->output, frame.payload.data(), n);
        p->returned = static_cast<uint32_t>(n);
        p->status = frame.header.status;
        p->done = true;
        cv_.notify_all();
        return true;
    }
    if (kind != FrameKind::Message && kind != FrameKind::Cancelled) return false;
    PendingGet g;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = gets_.find(frame.header.id);
        if (it == gets_.end()) return true;
        g = std::move(it->second);
        gets_.erase(it);
        if (!g.waiterReads) --plainGets_;
    }
    if (kind == FrameKind::Cancelled) {
        g.done(STATUS_CANCELLED, 0);
    } else if (g.size < sizeof(MessageHeader) + frame.payload.size()) {
        g.done(NTSTATUS_FROM_WIN32(ERROR_BUFFER_OVERFLOW), 0);
    } else {
        MessageHeader h{0, 0, frame.header.messageId};
        auto* b = static_cast<uint8_t*>(g.buffer);
        std::memcpy(b, &h, sizeof(h));
        if (!frame.payload.empty()) std::memcpy(b + sizeof(h), frame.payload.data(), frame.payload.size());
        g.done(STATUS_SUCCESS, sizeof(h) + frame.payload.size());
    }
    if (g.waiterReads) {
        // Counted until its event is set: a waiter that looks meanwhile still reads (or waits for
        // this frame) before it chooses.
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiterGets_ > 0) --waiterGets_;
    }
    return true;
}

void PortClient::endConnection() {
    std::map<uint64_t, PendingGet> gets;
    NTSTATUS getStatus;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return;
        ended_ = true;
        for (auto& [id, p] : sends_) {
            p->status = STATUS_PORT_DISCONNECTED;
            p->done = true;
        }
        sends_.clear();
        gets.swap(gets_);
        plainGets_ = waiterGets_ = 0;
        getStatus = closing_ ? STATUS_CANCELLED : STATUS_PORT_DISCONNECTED;
        cv_.notify_all();
        readerCv_.notify_all();
    }
    for (auto& [id, g] : gets) g.done(getStatus, 0);
}

bool PortClient::tryTakeTurn() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (turnHeld_ || ended_) return false;
    turnHeld_ = true;
    turnOwner_ = std::this_thread::get_id();
    return true;
}

void PortClient::releaseTurn() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        turnHeld_ = false;
        turnOwner_ = {};
        if (ended_ || readerNeededLocked()) readerCv_.notify_one();
    }
    // A thread that found the turn taken registered before it looked (under the lock above).
    if (turnWaiters_.load() > 0) {
        __atomic_add_fetch(&turnWord_, 1u, __ATOMIC_SEQ_CST);
        futexWakeAll(&turnWord_, false);
    }
}

void PortClient::readReadyAndRelease(bool readable) {
    // One frame: a further one wakes the next sleep at once, and what a waiter leaves unread for
    // others is read by the reader thread or the next holder (releaseTurn wakes them).
    if (readable) readOne(ReadMode::Ready);
    releaseTurn();
}

void PortClient::readReady() {
    if (!tryTakeTurn()) return;
    while (readOne(ReadMode::IfReady) == ReadResult::Frame) {
    }
    releaseTurn();
}

bool PortClient::wanted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiterGets_ > 0 && !ended_;
}

void PortClient::turnWaiter(int delta) { turnWaiters_.fetch_add(delta); }

void PortClient::readerHelp(int delta) {
    std::lock_guard<std::mutex> lock(mutex_);
    help_ += delta;
    if (delta > 0 && !turnHeld_) readerCv_.notify_one();
}

NTSTATUS PortClient::send(const void* input, uint32_t inputSize, void* output, uint32_t outputSize,
                          uint32_t* returned) {
    if (returned) *returned = 0;
    PendingSend p{output, output ? outputSize : 0};
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_ || closing_) return STATUS_PORT_DISCONNECTED;
        id = ++nextId_;
        sends_[id] = &p;
        if (!turnHeld_) readerCv_.notify_one();
    }
    uint32_t flags = (input ? kSendHasInput : 0) | (output ? kSendHasOutput : 0);
    bool written = write(static_cast<uint32_t>(FrameKind::Send), id, flags, p.capacity, input, input ? inputSize : 0);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!written && !p.done) {
        sends_.erase(id);
        return STATUS_PORT_DISCONNECTED;
    }
    cv_.wait(lock, [&] { return p.done; });
    if (returned) *returned = p.returned;
    return p.status;
}

bool PortClient::get(void* buffer, size_t size, GetCompletion done, bool waiterReads) {
    uint64_t id;
    bool posted = false, wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_ || closing_) return false;
        id = ++nextId_;
        gets_[id] = PendingGet{buffer, size, std::move(done), std::this_thread::get_id(), waiterReads};
        if (waiterReads) {
            ++waiterGets_;
        } else {
            ++plainGets_;
            if (!turnHeld_) readerCv_.notify_one();
        }
        // Posted on the page, which wakes nobody unless a sender waits: the server reads it when
        // it has a message. Without room there, the receive goes as a frame, which the server's
        // reader takes at once.
        if (ring_) posted = postReceive(ring_, id, &wake);
    }
    if (posted) {
        if (wake) wakeReceiveWatcher(ring_);
        return true;
    }
    if (!write(static_cast<uint32_t>(FrameKind::Get), id, 0, 0, nullptr, 0)) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (gets_.erase(id)) {
            --(waiterReads ? waiterGets_ : plainGets_);
            return false;
        }
        // Otherwise the end of the connection was read meanwhile, which completes it.
    }
    return true;
}

void PortClient::cancelThreadRequests() {
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, g] : gets_) {
            if (g.issuer == std::this_thread::get_id() && !g.cancelRequested) {
                g.cancelRequested = true;
                ids.push_back(id);
            }
        }
    }
    for (uint64_t id : ids) write(static_cast<uint32_t>(FrameKind::Cancel), id, 0, 0, nullptr, 0);
}

void PortClient::close() {
    bool holdsTurn;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closing_) {
            cv_.wait(lock, [this] { return closed_; });
            return;
        }
        closing_ = true;
        holdsTurn = turnHeld_ && turnOwner_ == std::this_thread::get_id();
        if (!turnHeld_) readerCv_.notify_one();
    }
    // The server sees the end of our frames, finishes the requests it is serving, runs its
    // disconnect callback and closes its end, which ends the reading.
    const bool running = reader_.joinable();
    const bool onReader = running && reader_.get_id() == std::this_thread::get_id();
    ::shutdown(fd_, SHUT_WR);
    if (holdsTurn && !onReader) {
        // Called from a completion on a waiter that reads: nobody else may read, read to the end here.
        const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (ended_) break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) ::shutdown(fd_, SHUT_RDWR);
            readOne(ReadMode::Ready);
        }
    } else if (running && !onReader) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, kCloseWait, [this] { return ended_; })) ::shutdown(fd_, SHUT_RDWR);
    }
    if (onReader)
        reader_.detach();
    else if (running)
        reader_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    cv_.notify_all();
}

} // namespace platform::ports
