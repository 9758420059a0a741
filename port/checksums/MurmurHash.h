// The 64-bit hash of process instances and digest keys.
#pragma once

#include <cstdint>

// The first half of the 128-bit MurmurHash3 for x64, started from the fixed state
// h1 = 0x7c292b1c8165e520, h2 = 0x6ca91732a9616dfb instead of a seed.
uint64_t murmurHash64(const void* data, uint32_t length);
