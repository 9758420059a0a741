// UuidCreate and CPUID.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "win/errors.h"
#include "win/intrin.h"
#include "win/process.h"
#include "win/rpc.h"

namespace {

// Random bytes asked of the kernel a pool at a time: an identifier is made for every item the agent
// reports, two or more per program start, and each would otherwise cost a system call. A forked
// child starts a pool of its own (the parent's bytes would repeat its identifiers): a pool belongs
// to the process id that filled it, which the platform keeps without a system call.
struct RandomPool {
    unsigned char bytes[256];
    size_t used = sizeof bytes;
    DWORD owner = 0;
};

bool fillRandom(unsigned char* out, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::getrandom(out + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

bool takeRandom(unsigned char* out, size_t size) {
    thread_local RandomPool pool;
    const DWORD process = GetCurrentProcessId();
    if (pool.owner != process || pool.used + size > sizeof pool.bytes) {
        if (!fillRandom(pool.bytes, sizeof pool.bytes)) {
            pool.used = sizeof pool.bytes;
            return false;
        }
        pool.used = 0;
        pool.owner = process;
    }
    std::memcpy(out, pool.bytes + pool.used, size);
    std::memset(pool.bytes + pool.used, 0, size); // handed out once
    pool.used += size;
    return true;
}

} // namespace

RPC_STATUS UuidCreate(UUID* uuid) {
    if (!uuid) return ERROR_INVALID_PARAMETER;
    unsigned char bytes[16];
    if (!takeRandom(bytes, sizeof bytes)) return ERROR_NOT_ENOUGH_MEMORY;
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
