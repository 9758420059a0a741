// The driver's port messages: every request a client may send on the driver's communication port
// reaches the message callback as it arrived. The first two bytes of an input choose the size of
// the caller's output buffer (0 means none); the rest is the message.
//
// Checks: a readable message never ends in an access violation; a reply never claims more bytes
// than the caller's buffer; an accepted update publishes exactly its distinct digests, each with
// the type of its first record; nothing of the pool is left behind but the published list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "Driver.h"
#include "host/kernel.h"
#include "support/FuzzCheck.h"

namespace {

size_t entriesIn(ImageHashTable* table) {
    size_t n = 0;
    for (ULONG i = 0; i < kHashBuckets; ++i)
        for (LIST_ENTRY* l = table->buckets[i].head.Flink; l != &table->buckets[i].head; l = l->Flink) ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ExInitializeResourceLite(&CurrentHashListLock);
    // Every trace is formatted (the formatting is part of what a message reaches) and dropped.
    DebugLevel = TRACE_ENTRY | TRACE_INFO | TRACE_DETAIL | TRACE_ERROR;
    platform::kernel::setDebugOutput([](const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t outputSize = (data[0] | data[1] << 8) % 600;
    // The message and the output buffer in allocations of their exact sizes, so that the address
    // sanitizer sees any access past them.
    std::vector<uint8_t> message(data + 2, data + size);
    std::vector<uint8_t> output(outputSize, 0xCD);

    PortContext context{reinterpret_cast<PFLT_PORT>(uintptr_t{0x5107}), FALSE};
    ULONG returned = 0xFFFFFFFF;
    const NTSTATUS status = TavrinMonitorMessageNotifyCallback(
        &context, message.empty() ? nullptr : message.data(), static_cast<ULONG>(message.size()),
        output.empty() ? nullptr : output.data(), static_cast<ULONG>(output.size()), &returned);

    FUZZ_CHECK(status != STATUS_ACCESS_VIOLATION);
    FUZZ_CHECK(returned <= output.size());
    FUZZ_CHECK(NT_SUCCESS(status) || returned == 0);

    uint32_t code = 0;
    if (message.size() >= 4) std::memcpy(&code, message.data(), 4);
    if (status == STATUS_SUCCESS && code == MsgStatus) {
        StatusReply reply;
        FUZZ_CHECK(returned == sizeof reply);
        std::memcpy(&reply, output.data(), sizeof reply);
        FUZZ_CHECK(reply.magic == kStatusReplyMagic);
        FUZZ_CHECK(std::memchr(reply.buildId, 0, sizeof reply.buildId) != nullptr);
    }
    if (status == STATUS_SUCCESS && code == MsgUpdateHashes) {
        uint32_t count = 0;
        std::memcpy(&count, message.data() + 4, 4);
        if (count > 0) {
            std::map<std::vector<uint8_t>, ULONG> expected;
            for (uint32_t i = 0; i < count; ++i) {
                const uint8_t* record = message.data() + 8 + 21 * size_t{i};
                expected.emplace(std::vector<uint8_t>(record, record + 20), record[20] ? 1u : 0u);
            }
            FUZZ_CHECK(entriesIn(CurrentHashList) == expected.size());
            for (const auto& [digest, type] : expected) {
                ImageDigest d;
                std::memcpy(d.words, digest.data(), 20);
                ULONG found = 99;
                FUZZ_CHECK(FindInCurrentHashList(&d, &found));
                FUZZ_CHECK(found == type);
            }
        }
    }
    // The slot of the notification client is free again for the next input.
    NotificationClientPort = nullptr;

    FUZZ_CHECK(platform::kernel::poolLiveCount(kTagHashTable) == (CurrentHashList ? 1u : 0u));
    FUZZ_CHECK(platform::kernel::poolLiveCount(kTagHashEntry) == (CurrentHashList ? entriesIn(CurrentHashList) : 0u));
    return 0;
}
