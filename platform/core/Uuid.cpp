// UuidCreate and CPUID.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "win/errors.h"
#include "win/intrin.h"
#include "win/rpc.h"

RPC_STATUS UuidCreate(UUID* uuid) {
    if (!uuid) return ERROR_INVALID_PARAMETER;
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        got += static_cast<size_t>(n);
    }
    std::memcpy(uuid, bytes, sizeof bytes);
    uuid->Data3 = static_cast<uint16_t>((uuid->Data3 & 0x0FFF) | 0x4000); // version 4
    uuid->Data4[0] = static_cast<uint8_t>((uuid->Data4[0] & 0x3F) | 0x80); // RFC 4122 variant
    return RPC_S_OK;
}

void __cpuidex(int regs[4], int leaf, int subleaf) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
    regs[0] = static_cast<int>(a);
    regs[1] = static_cast<int>(b);
    regs[2] = static_cast<int>(c);
    regs[3] = static_cast<int>(d);
}

void __cpuid(int regs[4], int leaf) { __cpuidex(regs, leaf, 0); }
