// The wire formats of the driver's communication port "\TavrinMonitorPort": request codes,
// replies and notifications, shared by the driver, the agent and the control tool.
// Little-endian, packed, no Windows types: standard integer types only, so that kernel code
// (WCHAR is UTF-16) and user code (wchar_t is 32-bit) include the same definitions.
#pragma once

#include <cstddef>
#include <cstdint>

// The port's name, for the kernel (UTF-16) and for user-mode callers (wide text).
inline constexpr char16_t kMonitorPortNameUtf16[] = u"\\TavrinMonitorPort";
inline constexpr wchar_t kMonitorPortName[] = L"\\TavrinMonitorPort";
// Connections the port admits at a time.
inline constexpr int32_t kMonitorPortMaxConnections = 5;
// How long the driver waits for the notification client to take a notification, in 100 ns
// units (5 seconds); the kernel's relative time-outs are this value negated.
inline constexpr int64_t kMonitorNotificationTimeout100ns = 50000000;

// The 32-bit code that opens every request.
enum MonitorRequestCode : uint32_t {
    MsgStatus = 5,
    MsgConfigChanged = 14,
    MsgSetAsNotificationsClientPort = 0x1001,
    MsgUpdateHashes = 0x1002,
    MsgKillProcess = 0x1003,
};

// The 32-bit type that opens every notification the driver sends.
enum MonitorNotificationType : uint32_t {
    NotifyProcessBlocked = 0x1000,
    NotifyProcessCreated = 0x1001,
    NotifyProcessExited = 0x1002,
};

inline constexpr uint32_t kStatusReplyMagic = 0x1337;
inline constexpr size_t kSha1DigestSize = 20;
inline constexpr size_t kBuildIdSize = 256;
// The longest image path a notification carries, in bytes without the terminator.
inline constexpr uint32_t kMaxNotificationImagePathBytes = 518;

#pragma pack(push, 1)

// What a receiver finds in front of every notification: the filter manager's message header
// (reply length, 4 alignment bytes, message id).
struct MonitorMessageHeader {
    uint32_t replyLength;
    uint32_t reserved;
    uint64_t messageId;
};

// Answer to MsgStatus.
struct StatusReply {
    uint32_t magic;                 // kStatusReplyMagic
    uint8_t reserved;               // 0
    char buildId[kBuildIdSize];     // 8-bit text, NUL-terminated, zero-filled behind it
    uint8_t zero[3];
};

// One digest of a hash list.
struct HashRecord {
    uint8_t digest[kSha1DigestSize]; // SHA-1, standard byte order
    uint8_t flag;                    // 0 blocked list, 1 (any non-zero) allowed list
};

// MsgUpdateHashes: the code, a count N and N records; sent as 8 + 21 x N bytes, or 29 bytes
// (N = 0 and one zeroed record) when the list is empty.
struct UpdateHashesRequest {
    uint32_t code;                   // MsgUpdateHashes
    uint32_t count;
    HashRecord records[1];
};

// The saved hash-list file: an UpdateHashesRequest without its code word.
struct SavedHashList {
    uint32_t count;
    HashRecord records[1];
};

// MsgKillProcess.
struct KillProcessRequest {
    uint32_t code;                   // MsgKillProcess
    uint32_t processId;
};

// NotifyProcessBlocked / NotifyProcessCreated: 40 + L bytes for a path of L bytes; the structure
// has room for the longest path (L = 518), its terminator and the trailing zero word.
struct ProcessNotification {
    uint32_t type;
    uint32_t processId;
    uint32_t parentProcessId;
    uint8_t imageDigest[kSha1DigestSize];
    uint32_t imagePathLength;        // L, bytes without the terminator
    char16_t imagePath[kMaxNotificationImagePathBytes / 2 + 2]; // UTF-16LE, terminator, zero word
};

// NotifyProcessExited.
struct ProcessExitNotification {
    uint32_t type;                   // NotifyProcessExited
    uint32_t processId;
    uint32_t parentProcessId;
    uint16_t zero;
};

#pragma pack(pop)

static_assert(sizeof(MonitorMessageHeader) == 16);
static_assert(sizeof(StatusReply) == 264);
static_assert(offsetof(StatusReply, buildId) == 5);
static_assert(sizeof(HashRecord) == 21);
static_assert(sizeof(UpdateHashesRequest) == 29);
static_assert(offsetof(UpdateHashesRequest, records) == 8);
static_assert(sizeof(SavedHashList) == 25);
static_assert(sizeof(KillProcessRequest) == 8);
static_assert(offsetof(ProcessNotification, imageDigest) == 12);
static_assert(offsetof(ProcessNotification, imagePathLength) == 32);
static_assert(offsetof(ProcessNotification, imagePath) == 36);
static_assert(sizeof(ProcessNotification) == 558);
static_assert(sizeof(ProcessExitNotification) == 14);

// Bytes of an UpdateHashesRequest with `count` records (the empty list is sent as 29 bytes).
constexpr uint64_t updateHashesRequestSize(uint32_t count) {
    return offsetof(UpdateHashesRequest, records) + sizeof(HashRecord) * static_cast<uint64_t>(count == 0 ? 1 : count);
}
// Bytes of a ProcessNotification whose path has `pathBytes` bytes without the terminator.
constexpr uint32_t processNotificationSize(uint32_t pathBytes) { return 40 + pathBytes; }
// A receive buffer that holds the header and the longest notification.
inline constexpr size_t kMonitorReceiveBufferSize =
    sizeof(MonitorMessageHeader) + processNotificationSize(kMaxNotificationImagePathBytes);
static_assert(kMonitorReceiveBufferSize == 574);
