/*
 * Flattens an event's ordered data items into one contiguous payload, sized by totalSize and
 * filled by copyPayload.
 */
#include "port/logging/EtwEvent.h"

#include <cstring>

namespace etw {

size_t EtwEvent::totalSize() const {
    size_t total = 0;
    for (size_t i = 0; i < itemCount; ++i) total += items[i].Size;
    return total;
}

void EtwEvent::copyPayload(uint8_t* out) const {
    for (size_t i = 0; i < itemCount; ++i) {
        // Zero-size items are skipped, so their possibly null Ptr never reaches memcpy.
        if (items[i].Size == 0) continue;
        std::memcpy(out, reinterpret_cast<const void*>(static_cast<uintptr_t>(items[i].Ptr)), items[i].Size);
        out += items[i].Size;
    }
}

std::vector<uint8_t> EtwEvent::payload() const {
    std::vector<uint8_t> bytes(totalSize());
    copyPayload(bytes.data());
    return bytes;
}

} // namespace etw
