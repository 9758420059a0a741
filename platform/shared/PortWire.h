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
// the client cancels it. The ConnectReply of an accepted client brings the client's end of a
// datagram socket pair: the client posts its receives there, each as its 8-byte id, which wakes
// nobody (a server reads them when a FltSendMessage wants a receive, or before it handles a
// Cancel); a Get frame on the connection stays valid for a receive that finds no room there. Closing a client shuts its writing side down; the server runs the
// disconnect callback and closes its end, which the client waits for.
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
