// Golden bytes of every layout of the driver port's protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/MonitorProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the first `size` bytes of the object representation. A smaller size cuts off the unused
// tail of a variable-length struct; `size` must not exceed sizeof(T).
template <typename T>
Bytes bytesOf(const T& value, size_t size = sizeof(T)) {
    Bytes out(size);
    std::memcpy(out.data(), &value, size);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes repeat(uint8_t value, size_t count) { return Bytes(count, value); }

// Twenty bytes counting up from `first`, for example 0x10 through 0x23, so each digest is distinct
// and its byte order shows in the output.
Bytes digest(uint8_t first) {
    Bytes d(20);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(first + i);
    return d;
}

TEST(MonitorProtocol, CodesAndConstants) {
    // Each code is compared as its four little-endian bytes. MsgSetAsNotificationsClientPort and
    // NotifyProcessCreated both encode as 0x1001.
    EXPECT_EQ(bytesOf(uint32_t{MsgStatus}), (Bytes{5, 0, 0, 0}));
    EXPECT_EQ(bytesOf(uint32_t{MsgConfigChanged}), (Bytes{14, 0, 0, 0}));
    EXPECT_EQ(bytesOf(uint32_t{MsgSetAsNotificationsClientPort}), (Bytes{0x01, 0x10, 0, 0}));
    EXPECT_EQ(bytesOf(uint32_t{MsgUpdateHashes}), (Bytes{0x02, 0x10, 0, 0}));
    EXPECT_EQ(bytesOf(uint32_t{MsgKillProcess}), (Bytes{0x03, 0x10, 0, 0}));
    EXPECT_EQ(bytesOf(uint32_t{NotifyProcessBlocked}), (Bytes{0x00, 0x10, 0, 0}));
    EXPECT_EQ(bytesOf(uint32_t{NotifyProcessCreated}), (Bytes{0x01, 0x10, 0, 0}));
    EXPECT_EQ(bytesOf(uint32_t{NotifyProcessExited}), (Bytes{0x02, 0x10, 0, 0}));
    EXPECT_EQ(std::u16string(kMonitorPortNameUtf16), u"\\TavrinMonitorPort");
    EXPECT_EQ(std::wstring(kMonitorPortName), L"\\TavrinMonitorPort");
    EXPECT_EQ(kMonitorPortMaxConnections, 5);
    EXPECT_EQ(kMonitorNotificationTimeout100ns, 50000000);
}

TEST(MonitorProtocol, MessageHeader) {
    MonitorMessageHeader h{};
    h.replyLength = 0;
    h.messageId = 0x0102030405060708ull;
    // The first eight bytes are zero, then messageId in little-endian order at offset 8: 16 bytes
    // in all.
    EXPECT_EQ(bytesOf(h), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(MonitorProtocol, StatusReply) {
    StatusReply r{};
    r.magic = kStatusReplyMagic;
    const char id[] = "3.2.0.7+0123456789abcdef0123456789abcdef01234567-RelWithDebInfo.x86_64";
    std::memcpy(r.buildId, id, sizeof(id));
    Bytes text(id, id + sizeof(id) - 1);
    // Layout: magic 0x1337 in 4 bytes, then one zero byte, then the 256-byte build id starting at
    // offset 5. The id is padded with zeros and its terminator is copied too. Three trailing zero
    // bytes then bring the total to 264.
    Bytes want = concat({{0x37, 0x13, 0, 0}, {0}, text, repeat(0, 256 - text.size()), {0, 0, 0}});
    ASSERT_EQ(want.size(), 264u);
    EXPECT_EQ(bytesOf(r), want);
}

TEST(MonitorProtocol, UpdateHashesRequestAndSavedList) {
    // Two records, laid out back to back behind the code and the count.
    alignas(4) uint8_t buffer[8 + 2 * 21] = {};
    auto* req = reinterpret_cast<UpdateHashesRequest*>(buffer);
    req->code = MsgUpdateHashes;
    req->count = 2;
    std::memcpy(req->records[0].digest, digest(0x10).data(), 20);
    req->records[0].flag = 0;
    // The struct has room for only one record (its size is 29, shown below), so the second record
    // is reached by its byte offset 8 + 21 = 29.
    auto* second = reinterpret_cast<HashRecord*>(buffer + 8 + 21);
    std::memcpy(second->digest, digest(0xA0).data(), 20);
    second->flag = 1;
    Bytes want = concat({{0x02, 0x10, 0, 0}, {2, 0, 0, 0}, digest(0x10), {0}, digest(0xA0), {1}});
    EXPECT_EQ(Bytes(buffer, buffer + sizeof(buffer)), want);
    // 8 + 2 × 21 = 50, exactly the buffer.
    EXPECT_EQ(updateHashesRequestSize(2), sizeof(buffer));

    // The empty list: count 0 and one zeroed record, 29 bytes; saved without the code: 25 bytes.
    UpdateHashesRequest empty{};
    empty.code = MsgUpdateHashes;
    EXPECT_EQ(bytesOf(empty), concat({{0x02, 0x10, 0, 0}, {0, 0, 0, 0}, repeat(0, 21)}));
    // With count 0 the size is still 29, the size of the struct with its one record, not 8.
    EXPECT_EQ(updateHashesRequestSize(0), 29u);
    SavedHashList saved{};
    saved.count = 1;
    std::memcpy(saved.records[0].digest, digest(0x10).data(), 20);
    saved.records[0].flag = 1;
    // The saved list is the request without its code: 4-byte count plus 21 bytes per record, so 25
    // bytes here.
    EXPECT_EQ(bytesOf(saved), concat({{1, 0, 0, 0}, digest(0x10), {1}}));
    // A count whose record bytes pass 32 bits still has its true size.
    EXPECT_EQ(updateHashesRequestSize(0xFFFFFFFFu), 8 + 21ull * 0xFFFFFFFFull);
}

TEST(MonitorProtocol, KillProcessRequest) {
    KillProcessRequest k{MsgKillProcess, 0x00012345};
    // The pid 0x12345 follows the code, little-endian, giving 8 bytes.
    EXPECT_EQ(bytesOf(k), (Bytes{0x03, 0x10, 0, 0, 0x45, 0x23, 0x01, 0}));
}

TEST(MonitorProtocol, ProcessNotification) {
    ProcessNotification n{};
    n.type = NotifyProcessCreated;
    n.processId = 0x1234;
    n.parentProcessId = 0x0102;
    std::memcpy(n.imageDigest, digest(0x40).data(), 20);
    // é is the single unit 0x00E9, so the path is 6 units or 12 bytes, and each unit's high byte
    // is zero.
    const char16_t path[] = u"\\D\\\u00e9.x"; // 6 units, a non-ASCII one among them
    n.imagePathLength = 12;
    std::memcpy(n.imagePath, path, sizeof(path));
    // Header fields in order: type, pid, parent pid (4 bytes each), 20-byte digest, 4-byte path
    // length. Then the path bytes, then 4 zero bytes. The size is 40 plus the path bytes: 52 here.
    Bytes want = concat({{0x01, 0x10, 0, 0},
                         {0x34, 0x12, 0, 0},
                         {0x02, 0x01, 0, 0},
                         digest(0x40),
                         {12, 0, 0, 0},
                         {'\\', 0, 'D', 0, '\\', 0, 0xE9, 0, '.', 0, 'x', 0},
                         {0, 0, 0, 0}});
    ASSERT_EQ(want.size(), processNotificationSize(12));
    EXPECT_EQ(bytesOf(n, processNotificationSize(12)), want);
    // 40 + 518 = 558, so the largest path is 518 bytes, or 259 units.
    EXPECT_EQ(processNotificationSize(kMaxNotificationImagePathBytes), 558u);
    // 574 = 558 + 16, room for the 16-byte message header in front of the largest notification.
    EXPECT_EQ(kMonitorReceiveBufferSize, 574u);
}

TEST(MonitorProtocol, ProcessExitNotification) {
    ProcessExitNotification e{NotifyProcessExited, 77, 0x10000, 0};
    // Fourteen bytes: type, pid 77, parent pid 0x10000 (4 bytes each, little-endian), then a final
    // 2-byte field that is zero.
    EXPECT_EQ(bytesOf(e), (Bytes{0x02, 0x10, 0, 0, 77, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
}

} // namespace
