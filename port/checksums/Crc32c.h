// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78). Crc32c(0, "123456789", 9) is 0xE3069283;
// passing a previous result continues the checksum over more data.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

using Crc32cRoutine = uint32_t (*)(uint32_t crc, const void* data, size_t length);

// The SSE4.2 crc32 instruction (only on processors that have it).
uint32_t crc32cHardware(uint32_t crc, const void* data, size_t length);
// Table-driven (slicing by four), on any processor.
uint32_t crc32cTable(uint32_t crc, const void* data, size_t length);

// CPUID leaf 1, ECX bit 20.
bool hasSse42();
// Chooses the routine for this processor; a start-up step (the first call of Crc32c does it too).
void selectCrc32c();

namespace crc32cdetail {
extern std::atomic<Crc32cRoutine> routine;
}

// The process-wide CRC-32C routine chosen by selectCrc32c.
inline uint32_t Crc32c(uint32_t crc, const void* data, size_t length) {
    return crc32cdetail::routine.load(std::memory_order_relaxed)(crc, data, length);
}
