// The transport of the filter manager's communication ports, shared by the user side
// (FilterConnectCommunicationPort and the rest) and the kernel side (FltCreateCommunicationPort
// and the rest): a port is a Unix SOCK_SEQPACKET socket under the machine root, one connection per
// client handle, and every call travels as a frame over that connection.
//
// Frames (one header, then the payload; payloads above one packet continue in further packets
// sent back to back under the sender's write lock):
//   client -> server  Connect {context}         Send {id, flags, capacity, input}
//                     Get {id}                  Cancel {id}
//   server -> client  ConnectReply {status}     SendReply {id, status, output}
//                     Message {id of the Get, message id, message}   Cancelled {id of the Get}
// A Get stays with the server until a FltSendMessage takes it (the message is then "taken") or
// the client cancels it. The ConnectReply of an accepted client brings a page both ends map (see
// ReceiveRing): the client posts its receives there, which wakes nobody unless a sender of the
// server waits for one, and a server reads them when a FltSendMessage wants a receive or before it
// handles a Cancel; a Get frame on the connection stays valid for a receive that finds no room.
// Closing a client shuts its writing side down; the server runs the disconnect callback and
// closes its end, which the client waits for.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win/basetypes.h"

namespace platform::ports {

enum class FrameKind : uint32_t {
    Connect = 1,
    ConnectReply = 2,
    Send = 3,
    SendReply = 4,
    Get = 5,
    Message = 6,
    Cancel = 7,
    Cancelled = 8,
};

// Send flags: which of the caller's buffers exist (a null buffer reaches the callback as null).
constexpr uint32_t kSendHasInput = 1;
constexpr uint32_t kSendHasOutput = 2;

struct FrameHeader {
    uint32_t kind = 0;
    int32_t status = 0;
    uint64_t id = 0;
    uint64_t messageId = 0;
    uint32_t flags = 0;
    uint32_t capacity = 0;
    uint64_t payloadLength = 0;
};
static_assert(sizeof(FrameHeader) == 40);

struct Frame {
    FrameHeader header;
    std::vector<uint8_t> payload;
};

// Payload bytes per packet, and the largest payload a frame may carry.
constexpr size_t kChunkBytes = 64 * 1024;
constexpr uint64_t kMaxPayloadBytes = 256ull * 1024 * 1024;

enum class RecvResult { Ok, Closed, Error };

// Writes one frame (the caller serialises writers on the socket). False when the socket failed.
// passed: a descriptor sent along with the frame's first packet (-1: none).
bool sendFrame(int fd, const FrameHeader& header, const void* payload = nullptr, size_t length = 0, int passed = -1);
// Reads one frame. Closed at the peer's orderly end; Error on a socket failure, a malformed frame or
// one that announces more than maxPayload bytes (refused before anything is allocated for it).
// passed: where a descriptor that came with the frame is kept (-1 when none did; the caller owns
// it, whatever the result); without it, descriptors sent along are not taken.
RecvResult recvFrame(int fd, Frame& frame, uint64_t maxPayload = kMaxPayloadBytes, int* passed = nullptr);

// The receives a client posts without a frame: a sealed memfd page the server makes and hands
// over with its ConnectReply, mapped by both. The client's posts are serialised by the client, the
// server's reads by the server. Nothing in it is trusted by the server beyond its own copy of
// `taken`: a client that writes garbage there only loses its own receives.
struct ReceiveRing {
    static constexpr uint32_t kSlots = 500;
    uint32_t posted;   // receives the client has written (counting on, wrapping)
    uint32_t taken;    // receives the server has read, for the client to see the room
    uint32_t watching; // 1 while a sender of the server sleeps on this word for a post
    uint32_t reserved;
    uint64_t ids[kSlots];
};
constexpr size_t kReceiveRingBytes = 4096;
static_assert(sizeof(ReceiveRing) <= kReceiveRingBytes);

// Server: makes the page; returns its descriptor to hand over (-1 on failure) and maps it.
int makeReceiveRing(ReceiveRing** mapped);
// Client: maps the page it was handed (nullptr when it is not one), taking the descriptor.
ReceiveRing* mapReceiveRing(int fd);
void unmapReceiveRing(ReceiveRing* ring);
// Client: writes a receive's id; false when there is no room. *wake: a sender waits for it, call
// wakeReceiveWatcher (outside the caller's lock).
bool postReceive(ReceiveRing* ring, uint64_t id, bool* wake);
// Server: appends the ids posted since `taken` to `out` and moves `taken` on.
template <typename Out>
void takeReceives(ReceiveRing* ring, uint32_t& taken, Out& out) {
    const uint32_t posted = __atomic_load_n(&ring->posted, __ATOMIC_ACQUIRE);
    uint32_t count = posted - taken;
    if (count > ReceiveRing::kSlots) count = ReceiveRing::kSlots; // a client's garbage
    for (uint32_t i = 0; i < count; ++i)
        out.push_back(__atomic_load_n(&ring->ids[(taken + i) % ReceiveRing::kSlots], __ATOMIC_RELAXED));
    taken = posted;
    __atomic_store_n(&ring->taken, taken, __ATOMIC_RELEASE);
}
// Server: a sender is about to sleep for a post (called under the lock that wakeReceiveWatcher's
// callers in the server hold, so that none of their wakes comes before it).
void announceReceiveWatcher(ReceiveRing* ring);
// Server, after announceReceiveWatcher: sleeps until a receive is posted after `taken`,
// wakeReceiveWatcher is called, or the time (null: none) has passed.
void waitForReceive(ReceiveRing* ring, uint32_t taken, const timespec* timeout);
void wakeReceiveWatcher(ReceiveRing* ring);

// Socket and lock file of a port name such as "\TavrinMonitorPort": <root>/ports/<encoded name>.
// Names compare without regard to case. Returns false when the name is not an absolute object
// name (no leading backslash, or empty after it).
bool portPaths(std::u16string_view name, std::string* socketPath, std::string* lockPath);
// The folder that holds the port sockets, created (mode 0755) when missing.
bool ensurePortFolder();

// Credentials of the process at the other end of a connected socket.
bool peerCredentials(int fd, ucred* out);
// Whether a peer may be trusted by a process running as `self`: an administrator, or the same
// account (a port served by an unprivileged process can only speak for that account).
bool peerTrusted(const ucred& peer, uid_t self);

} // namespace platform::ports
