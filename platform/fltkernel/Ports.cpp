// The filter manager's communication ports, kernel side, over the socket transport of
// filtermgr/PortWire.h. One thread accepts per server port; one thread per connection checks the
// peer, runs the connect callback, reads the client's frames and finally runs the disconnect
// callback; every request runs its message callback on a thread of its own. The receives a client
// posts on its page (ReceiveRing, PortWire.h) are read by the senders that want one: the first
// sender that finds none sleeps there for the others.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shared/PortWire.h"
#include "fltkernel/PortsRundown.h"
#include "nt/fltports.h"
#include "host/kernel.h"
#include "host/process.h"

namespace platform::ports {
namespace {

using Clock = std::chrono::steady_clock;

// How long a new connection may take to introduce itself, and the largest connection context.
constexpr int kHandshakeSeconds = 5;
constexpr uint64_t kMaxContextBytes = 0xFFFF;

// What the connections of a server port keep of it; it outlives the server port.
struct PortShared {
    PFLT_FILTER filter = nullptr;
    PVOID serverCookie = nullptr;
    PFLT_CONNECT_NOTIFY onConnect = nullptr;
    PFLT_DISCONNECT_NOTIFY onDisconnect = nullptr;
    PFLT_MESSAGE_NOTIFY onMessage = nullptr;
    LONG maxConnections = 0;

    std::mutex mutex;
    LONG connections = 0; // connections admitted and not yet ended
    bool closed = false;  // the server port was closed: no new connections
};

class Connection;

class ServerPort {
public:
    explicit ServerPort(std::shared_ptr<PortShared> shared) : shared_(std::move(shared)) {}
    ~ServerPort() { close(); }

    NTSTATUS open(const std::string& socketPath, const std::string& lockPath);
    void close();
    PFLT_FILTER filter() const { return shared_->filter; }

private:
    void acceptLoop();

    std::shared_ptr<PortShared> shared_;
    std::string socketPath_;
    int listenFd_ = -1;
    int lockFd_ = -1;
    int stopFd_ = -1;
    std::thread acceptThread_;
    std::once_flag closed_;
};

struct Sender {
    bool matched = false;
    uint64_t getId = 0;
};

class Connection;

// A message taken by a receive whose bytes wait for the end of the thread's scope (see
// platform::kernel::PortWritesAfterScope).
struct LateWrite {
    std::shared_ptr<Connection> connection;
    FrameHeader header;
    std::vector<uint8_t> payload;
};
thread_local bool writingLate = false;
thread_local std::vector<LateWrite> lateWrites;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<PortShared> port, int fd) : port_(std::move(port)), fd_(fd) {}
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
        unmapReceiveRing(ring_);
    }

    PFLT_FILTER filter() const { return port_->filter; }
    void run();
    // Ends the connection from the server's side: the reader sees the end and tears down.
    void breakConnection();
    NTSTATUS send(const void* buffer, ULONG length, const LARGE_INTEGER* timeout);
    bool write(const FrameHeader& header, const void* payload = nullptr, size_t length = 0, int passed = -1);
    // Writes a message taken earlier whose bytes waited (see LateWrite).
    void writeLate(const FrameHeader& header, const std::vector<uint8_t>& payload);

private:
    bool handshake(bool* counted);
    void readLoop();
    void teardown(bool connected, bool counted);
    void startRequest(Frame&& frame);
    void serveRequest(const Frame& frame);
    void matchLocked();
    // Makes the page of posted receives; returns the descriptor to hand over (-1 when there is none).
    int openReceiveRing();
    // Takes the receives posted on the page since it was last read.
    void takePostedLocked();
    // Wakes the sender that sleeps for a post (one of its senders was matched, or the connection
    // ended).
    void wakeWatcherLocked();

    std::shared_ptr<PortShared> port_;
    int fd_;
    ReceiveRing* ring_ = nullptr;   // the receives the client posts without frames
    uint32_t ringTaken_ = 0;        // how many of them were read
    bool ringWatched_ = false;      // a sender sleeps for a post
    uint64_t clientPortValue_ = 0;
    PVOID cookie_ = nullptr;

    std::mutex mutex_;
    std::condition_variable cv_;
    enum class State { Handshake, Connected, Ended } state_ = State::Handshake;
    std::deque<uint64_t> gets_;     // receives waiting for a message, oldest first
    std::deque<Sender*> senders_;   // FltSendMessage calls waiting for a receive, oldest first
    int inflight_ = 0;              // message callbacks running
    int fdUsers_ = 0;               // writers between their check and the end of their write
    bool fdClosed_ = false;
    uint64_t nextMessageId_ = 0;
    int late_ = 0;                  // messages taken whose bytes wait: later messages wait for them
    std::mutex writeMutex_;         // keeps the packets of one frame together
};

// The values of PFLT_PORT and the threads of every filter's connections. Its lock also guards
// the driver's port variables passed to FltSendMessage and FltCloseClientPort.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t nextValue = 0;
    std::unordered_map<uint64_t, std::shared_ptr<ServerPort>> servers;
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> clientPorts; // not yet closed by the driver
    std::set<std::shared_ptr<Connection>> live;                             // connection threads running
    std::unordered_map<PFLT_FILTER, int> liveCount;
};

Registry& registry() {
    static Registry* r = new Registry; // never destroyed: detached threads may still reach it at exit
    return *r;
}

uint64_t valueOf(PFLT_PORT port) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(port)); }
PFLT_PORT portOf(uint64_t value) { return reinterpret_cast<PFLT_PORT>(static_cast<uintptr_t>(value)); }

NTSTATUS statusFromErrno(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return STATUS_ACCESS_DENIED;
    case ENAMETOOLONG: return STATUS_OBJECT_NAME_INVALID;
    case EADDRINUSE: return STATUS_OBJECT_NAME_COLLISION;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE: return STATUS_INSUFFICIENT_RESOURCES;
    default: return STATUS_UNSUCCESSFUL;
    }
}

// ---- server port ----

NTSTATUS ServerPort::open(const std::string& socketPath, const std::string& lockPath) {
    sockaddr_un addr{};
    if (socketPath.size() >= sizeof(addr.sun_path)) return STATUS_OBJECT_NAME_INVALID;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    addr.sun_family = AF_UNIX;

    // The lock file says who serves the name; it stays in place so that no two servers can
    // hold locks on different files of one name.
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd_ < 0) return statusFromErrno(errno);
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? STATUS_OBJECT_NAME_COLLISION : statusFromErrno(errno);

    listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return statusFromErrno(errno);
    ::unlink(socketPath.c_str()); // left behind by a server that died
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return statusFromErrno(errno);
    socketPath_ = socketPath;
    // Every account may reach the socket; the peer check decides who stays.
    ::chmod(socketPath.c_str(), 0666);
    if (::listen(listenFd_, SOMAXCONN) != 0) return statusFromErrno(errno);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) return statusFromErrno(errno);
    try {
        acceptThread_ = std::thread([this] { acceptLoop(); });
    } catch (...) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void ServerPort::close() {
    std::call_once(closed_, [this] {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->closed = true;
        }
        if (acceptThread_.joinable()) {
            uint64_t one = 1;
            (void)!::write(stopFd_, &one, sizeof(one));
            acceptThread_.join();
        }
        if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
        if (listenFd_ >= 0) ::close(listenFd_);
        if (stopFd_ >= 0) ::close(stopFd_);
        if (lockFd_ >= 0) ::close(lockFd_);
        listenFd_ = stopFd_ = lockFd_ = -1;
    });
}

void ServerPort::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory the connection stays queued and the socket readable:
            // pause instead of spinning, still ready to stop.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                pollfd stop{stopFd_, POLLIN, 0};
                ::poll(&stop, 1, 100);
            }
            continue;
        }
        auto conn = std::make_shared<Connection>(shared_, fd);
        auto& reg = registry();
        {
            std::lock_guard<std::mutex> lock(reg.mutex);
            reg.live.insert(conn);
            ++reg.liveCount[shared_->filter];
        }
        try {
            std::thread([conn] { conn->run(); }).detach();
        } catch (...) {
            std::lock_guard<std::mutex> lock(reg.mutex);
            reg.live.erase(conn);
            if (--reg.liveCount[shared_->filter] == 0) reg.liveCount.erase(shared_->filter);
            reg.changed.notify_all();
        }
    }
}

// ---- connection ----

bool Connection::write(const FrameHeader& header, const void* payload, size_t length, int passed) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fdClosed_) return false;
        ++fdUsers_;
    }
    bool ok;
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        ok = sendFrame(fd_, header, payload, length, passed);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (--fdUsers_ == 0) cv_.notify_all();
    return ok;
}

void Connection::breakConnection() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reading stops at once; replies of requests in flight still go out until the teardown.
    if (!fdClosed_) ::shutdown(fd_, SHUT_RD);
}

void Connection::run() {
    bool counted = false;
    bool connected = handshake(&counted);
    if (connected) readLoop();
    teardown(connected, counted);
}

bool Connection::handshake(bool* counted) {
    FrameHeader reply{};
    reply.kind = static_cast<uint32_t>(FrameKind::ConnectReply);

    // The introduction is read before any answer, so that a refused client finds the answer
    // rather than a reset connection. Anybody may send it: a context above the 16-bit size a
    // client can pass is refused before anything is allocated for it.
    timeval limit{kHandshakeSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    Frame hello;
    if (recvFrame(fd_, hello, kMaxContextBytes) != RecvResult::Ok ||
        hello.header.kind != static_cast<uint32_t>(FrameKind::Connect))
        return false;
    timeval none{0, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));

    ucred peer{};
    if (!peerCredentials(fd_, &peer) || !peerTrusted(peer, ::geteuid())) {
        reply.status = STATUS_ACCESS_DENIED;
        write(reply);
        return false;
    }

    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(port_->mutex);
        if (port_->closed) {
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        } else if (port_->connections >= port_->maxConnections) {
            status = STATUS_CONNECTION_COUNT_LIMIT;
        } else {
            ++port_->connections;
            *counted = true;
        }
    }
    if (NT_SUCCESS(status)) {
        auto& reg = registry();
        {
            std::lock_guard<std::mutex> lock(reg.mutex);
            clientPortValue_ = ++reg.nextValue;
            reg.clientPorts[clientPortValue_] = shared_from_this();
        }
        PVOID cookie = nullptr;
        PVOID context = hello.payload.empty() ? nullptr : hello.payload.data();
        status = port_->onConnect(portOf(clientPortValue_), port_->serverCookie, context,
                                  static_cast<ULONG>(hello.payload.size()), &cookie);
        if (NT_SUCCESS(status)) {
            std::lock_guard<std::mutex> lock(mutex_);
            cookie_ = cookie;
            state_ = State::Connected;
        } else {
            // A refused connection's client port belongs to nobody.
            std::lock_guard<std::mutex> lock(reg.mutex);
            reg.clientPorts.erase(clientPortValue_);
        }
    }
    reply.status = NT_SUCCESS(status) ? STATUS_SUCCESS : status;
    // Without the page, the client posts its receives as frames.
    const int ring = NT_SUCCESS(status) ? openReceiveRing() : -1;
    write(reply, nullptr, 0, ring);
    if (ring >= 0) ::close(ring);
    return NT_SUCCESS(status);
}

void Connection::readLoop() {
    for (;;) {
        Frame frame;
        if (recvFrame(fd_, frame) != RecvResult::Ok) return;
        const auto kind = static_cast<FrameKind>(frame.header.kind);
        if (kind == FrameKind::Get) {
            std::lock_guard<std::mutex> lock(mutex_);
            gets_.push_back(frame.header.id);
            matchLocked();
        } else if (kind == FrameKind::Cancel) {
            bool found = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The receive was posted before its cancel: on the page, perhaps unread.
                takePostedLocked();
                auto it = std::find(gets_.begin(), gets_.end(), frame.header.id);
                if (it != gets_.end()) {
                    gets_.erase(it);
                    found = true;
                }
            }
            // A receive that a message took already completes with that message instead.
            if (found) {
                FrameHeader h{};
                h.kind = static_cast<uint32_t>(FrameKind::Cancelled);
                h.id = frame.header.id;
                write(h);
            }
        } else if (kind == FrameKind::Send) {
            startRequest(std::move(frame));
        } else {
            return; // not a frame a client sends: drop the connection
        }
    }
}

void Connection::matchLocked() {
    bool any = false;
    while (!gets_.empty() && !senders_.empty()) {
        Sender* s = senders_.front();
        senders_.pop_front();
        s->getId = gets_.front();
        gets_.pop_front();
        s->matched = true;
        any = true;
    }
    if (any) {
        cv_.notify_all();
        wakeWatcherLocked();
    }
}

int Connection::openReceiveRing() {
    ReceiveRing* ring = nullptr;
    const int fd = makeReceiveRing(&ring);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    ring_ = ring;
    return fd;
}

void Connection::takePostedLocked() {
    if (ring_) takeReceives(ring_, ringTaken_, gets_);
}

void Connection::wakeWatcherLocked() {
    if (ringWatched_) wakeReceiveWatcher(ring_);
}

void Connection::startRequest(Frame&& frame) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++inflight_;
    }
    auto self = shared_from_this();
    auto request = std::make_shared<Frame>(std::move(frame));
    try {
        std::thread([self, request] {
            self->serveRequest(*request);
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (--self->inflight_ == 0) self->cv_.notify_all();
        }).detach();
    } catch (...) {
        FrameHeader h{};
        h.kind = static_cast<uint32_t>(FrameKind::SendReply);
        h.id = request->header.id;
        h.status = STATUS_INSUFFICIENT_RESOURCES;
        write(h);
        std::lock_guard<std::mutex> lock(mutex_);
        if (--inflight_ == 0) cv_.notify_all();
    }
}

void Connection::serveRequest(const Frame& frame) {
    FrameHeader reply{};
    reply.kind = static_cast<uint32_t>(FrameKind::SendReply);
    reply.id = frame.header.id;

    static uint8_t emptyInput = 0;
    PVOID input = nullptr;
    if (frame.header.flags & kSendHasInput)
        input = frame.payload.empty() ? &emptyInput : const_cast<uint8_t*>(frame.payload.data());
    ULONG capacity = (frame.header.flags & kSendHasOutput) ? frame.header.capacity : 0;
    std::unique_ptr<uint8_t[]> output;
    ULONG returned = 0;
    NTSTATUS status;
    if (capacity > kMaxPayloadBytes) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (!port_->onMessage) {
        status = STATUS_NOT_SUPPORTED;
    } else {
        if (frame.header.flags & kSendHasOutput) output.reset(new (std::nothrow) uint8_t[capacity ? capacity : 1]());
        if ((frame.header.flags & kSendHasOutput) && !output) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            status = port_->onMessage(cookie_, input, static_cast<ULONG>(frame.payload.size()), output.get(),
                                      capacity, &returned);
        }
    }
    if (returned > capacity || NT_ERROR(status)) returned = NT_ERROR(status) ? 0 : capacity;
    reply.status = status;
    write(reply, output.get(), returned);
}

void Connection::teardown(bool connected, bool counted) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        state_ = State::Ended;
        gets_.clear();
        cv_.notify_all(); // waiting senders see the end
        wakeWatcherLocked();
        cv_.wait(lock, [this] { return inflight_ == 0; });
    }
    if (connected && port_->onDisconnect) port_->onDisconnect(cookie_);
    // The slot is free before the client sees the end, so that it may connect again at once.
    if (counted) {
        std::lock_guard<std::mutex> lock(port_->mutex);
        --port_->connections;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ::shutdown(fd_, SHUT_RDWR);
        // Frames left unread would make the client's end report a reset instead of reading
        // the answers already sent to it.
        char sink[256];
        while (::recv(fd_, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
        }
        cv_.wait(lock, [this] { return fdUsers_ == 0; });
        fdClosed_ = true;
        ::close(fd_);
        fd_ = -1;
    }
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.live.erase(shared_from_this());
    if (--reg.liveCount[port_->filter] == 0) reg.liveCount.erase(port_->filter);
    reg.changed.notify_all();
}

NTSTATUS Connection::send(const void* buffer, ULONG length, const LARGE_INTEGER* timeout) {
    // Remaining time in 100 ns units; beyond about three years the wait counts as unbounded.
    bool bounded = timeout != nullptr;
    Clock::time_point deadline{};
    if (bounded) {
        LONGLONG t = timeout->QuadPart;
        LONGLONG remaining;
        if (t <= 0) {
            remaining = t == INT64_MIN ? INT64_MAX : -t;
        } else {
            // Absolute: 100 ns units since 1601-01-01 (UTC).
            const auto now = static_cast<LONGLONG>(platform::currentFileTime());
            remaining = t > now ? t - now : 0;
        }
        constexpr LONGLONG kUnboundedFrom = 1LL << 50;
        if (remaining >= kUnboundedFrom)
            bounded = false;
        else
            deadline = Clock::now() + std::chrono::microseconds(remaining / 10) +
                       std::chrono::nanoseconds((remaining % 10) * 100);
    }

    Sender self;
    uint64_t messageId;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (state_ != State::Connected) return STATUS_PORT_DISCONNECTED;
        senders_.push_back(&self);
        takePostedLocked();
        matchLocked();
        auto ready = [&] { return self.matched || state_ != State::Connected; };
        while (!ready() && !(bounded && Clock::now() >= deadline)) {
            if (!ring_ || ringWatched_) {
                // Frames of receives come through the reader; the page has its watcher.
                const auto watchable = [&] { return ready() || (ring_ && !ringWatched_); };
                if (bounded)
                    cv_.wait_until(lock, deadline, watchable);
                else
                    cv_.wait(lock, watchable);
                continue;
            }
            // This sender sleeps for a post for every sender of the connection.
            ringWatched_ = true;
            announceReceiveWatcher(ring_);
            const uint32_t seen = ringTaken_;
            lock.unlock();
            timespec left{};
            if (bounded) {
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
                left.tv_sec = ns > 0 ? ns / 1000000000 : 0;
                left.tv_nsec = ns > 0 ? ns % 1000000000 : 0;
            }
            waitForReceive(ring_, seen, bounded ? &left : nullptr);
            lock.lock();
            ringWatched_ = false;
            takePostedLocked();
            matchLocked();
            // Another sender watches from here on.
            if (!senders_.empty()) cv_.notify_all();
        }
        if (!self.matched) {
            senders_.erase(std::find(senders_.begin(), senders_.end(), &self));
            return state_ != State::Connected ? STATUS_PORT_DISCONNECTED : STATUS_TIMEOUT;
        }
        messageId = ++nextMessageId_;
        FrameHeader h{};
        h.kind = static_cast<uint32_t>(FrameKind::Message);
        h.id = self.getId;
        h.messageId = messageId;
        if (writingLate) {
            // Taken: the receive is this message's whatever happens to the connection meanwhile,
            // as for a message written at once whose client ends before reading it.
            try {
                const auto* bytes = static_cast<const uint8_t*>(buffer);
                lateWrites.push_back(LateWrite{shared_from_this(), h, std::vector<uint8_t>(bytes, bytes + length)});
                ++late_;
                return STATUS_SUCCESS;
            } catch (const std::bad_alloc&) {
                // Written at once instead (this thread may hold bytes of its own waiting).
            }
        } else {
            // Messages reach the client in the order they were taken: after those whose bytes wait.
            cv_.wait(lock, [&] { return late_ == 0; });
        }
        lock.unlock();
        return write(h, buffer, length) ? STATUS_SUCCESS : STATUS_PORT_DISCONNECTED;
    }
}

void Connection::writeLate(const FrameHeader& header, const std::vector<uint8_t>& payload) {
    write(header, payload.empty() ? nullptr : payload.data(), payload.size());
    std::lock_guard<std::mutex> lock(mutex_);
    if (--late_ == 0) cv_.notify_all();
}

} // namespace
} // namespace platform::ports

namespace platform::kernel {

PortWritesAfterScope::PortWritesAfterScope() : outermost_(!ports::writingLate) { ports::writingLate = true; }

PortWritesAfterScope::~PortWritesAfterScope() {
    if (!outermost_) return;
    ports::writingLate = false;
    flushLateWrites();
}

void PortWritesAfterScope::flush() {
    if (outermost_) flushLateWrites();
}

void PortWritesAfterScope::flushLateWrites() {
    // Taken out first: a write may run code that sends again (never here, but the list stays whole).
    std::vector<ports::LateWrite> writes;
    writes.swap(ports::lateWrites);
    for (auto& late : writes) late.connection->writeLate(late.header, late.payload);
}

} // namespace platform::kernel

using platform::ports::Connection;
using platform::ports::PortShared;
using platform::ports::registry;
using platform::ports::ServerPort;

NTSTATUS FltCreateCommunicationPort(PFLT_FILTER Filter, PFLT_PORT* ServerPort, POBJECT_ATTRIBUTES ObjectAttributes,
                                    PVOID ServerPortCookie, PFLT_CONNECT_NOTIFY ConnectNotifyCallback,
                                    PFLT_DISCONNECT_NOTIFY DisconnectNotifyCallback,
                                    PFLT_MESSAGE_NOTIFY MessageNotifyCallback, LONG MaxConnections) {
    if (!Filter || !ServerPort || !ObjectAttributes || !ObjectAttributes->ObjectName ||
        !ObjectAttributes->ObjectName->Buffer || !ConnectNotifyCallback || !DisconnectNotifyCallback ||
        MaxConnections < 1)
        return STATUS_INVALID_PARAMETER;
    *ServerPort = nullptr;
    const UNICODE_STRING* n = ObjectAttributes->ObjectName;
    std::u16string_view name(n->Buffer, n->Length / sizeof(WCHAR));
    std::string socketPath, lockPath;
    if (!platform::ports::portPaths(name, &socketPath, &lockPath))
        return name.empty() ? STATUS_OBJECT_NAME_INVALID : STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (!platform::ports::ensurePortFolder()) return platform::ports::statusFromErrno(errno);

    auto shared = std::make_shared<PortShared>();
    shared->filter = Filter;
    shared->serverCookie = ServerPortCookie;
    shared->onConnect = ConnectNotifyCallback;
    shared->onDisconnect = DisconnectNotifyCallback;
    shared->onMessage = MessageNotifyCallback;
    shared->maxConnections = MaxConnections;
    auto server = std::make_shared<platform::ports::ServerPort>(shared);
    NTSTATUS status = server->open(socketPath, lockPath);
    if (!NT_SUCCESS(status)) return status;

    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    uint64_t value = ++reg.nextValue;
    reg.servers[value] = server;
    *ServerPort = platform::ports::portOf(value);
    return STATUS_SUCCESS;
}

VOID FltCloseCommunicationPort(PFLT_PORT ServerPort) {
    std::shared_ptr<platform::ports::ServerPort> server;
    {
        auto& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.servers.find(platform::ports::valueOf(ServerPort));
        if (it == reg.servers.end()) return;
        server = std::move(it->second);
        reg.servers.erase(it);
    }
    server->close();
}

NTSTATUS FltSendMessage(PFLT_FILTER Filter, PFLT_PORT* ClientPort, PVOID SenderBuffer, ULONG SenderBufferLength,
                        PVOID ReplyBuffer, PULONG ReplyLength, PLARGE_INTEGER Timeout) {
    if (!ClientPort || (!SenderBuffer && SenderBufferLength)) return STATUS_INVALID_PARAMETER;
    if (ReplyBuffer || ReplyLength) return STATUS_NOT_SUPPORTED;
    // A check-only creation (a loader or interpreter of an exec already reported) is not told.
    if (platform::kernel::notificationsSuppressed()) return STATUS_SUCCESS;
    std::shared_ptr<Connection> conn;
    {
        auto& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        // The variable is also claimed and emptied by interlocked operations outside this lock.
        auto it = reg.clientPorts.find(platform::ports::valueOf(__atomic_load_n(ClientPort, __ATOMIC_ACQUIRE)));
        if (it != reg.clientPorts.end()) conn = it->second;
    }
    if (!conn) return STATUS_PORT_DISCONNECTED;
    return conn->send(SenderBuffer, SenderBufferLength, Timeout);
}

VOID FltCloseClientPort(PFLT_FILTER Filter, PFLT_PORT* ClientPort) {
    if (!ClientPort) return;
    std::shared_ptr<Connection> conn;
    {
        auto& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        // Read and emptied in one atomic step: drivers claim such variables by interlocked exchanges.
        auto it = reg.clientPorts.find(
            platform::ports::valueOf(__atomic_exchange_n(ClientPort, static_cast<PFLT_PORT>(nullptr), __ATOMIC_ACQ_REL)));
        if (it == reg.clientPorts.end()) return;
        conn = std::move(it->second);
        reg.clientPorts.erase(it);
    }
    conn->breakConnection();
}

namespace platform {

void closeFilterPorts(PFLT_FILTER filter) {
    auto& reg = registry();
    std::vector<std::shared_ptr<ports::ServerPort>> servers;
    std::vector<std::shared_ptr<ports::Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        for (auto it = reg.servers.begin(); it != reg.servers.end();) {
            if (it->second->filter() == filter) {
                servers.push_back(std::move(it->second));
                it = reg.servers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : servers) s->close();
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        for (auto it = reg.clientPorts.begin(); it != reg.clientPorts.end();) {
            if (it->second->filter() == filter) {
                connections.push_back(std::move(it->second));
                it = reg.clientPorts.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& c : reg.live)
            if (c->filter() == filter) connections.push_back(c);
    }
    for (auto& c : connections) c->breakConnection();
    std::unique_lock<std::mutex> lock(reg.mutex);
    reg.changed.wait(lock, [&] { return reg.liveCount.find(filter) == reg.liveCount.end(); });
}

} // namespace platform
