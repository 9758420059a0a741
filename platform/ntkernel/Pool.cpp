// Pool: tagged heap allocations with a header that records the tag, live counts per tag for the
// leak checks of tests and the host, and failure injection.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "host/kernel.h"

namespace {

constexpr uint64_t kLiveMagic = 0x4C4F4F504C495645ull; // "EVILPOOL"
constexpr uint64_t kFreedMagic = 0x444545524650ull;

// Header placed just before each block handed out; the alignas and the size check keep it at 32
// bytes, so `header + 1` is 16-byte aligned too.
struct alignas(16) PoolHeader {
    uint64_t magic;
    ULONG tag;
    ULONG poolType;
    size_t size;
    uint64_t reserved;
};
static_assert(sizeof(PoolHeader) == 32);

// Every field below is read and written only under `lock`.
struct PoolState {
    std::mutex lock;
    std::unordered_map<ULONG, size_t> live;
    size_t liveTotal = 0;
    // A failTag of 0 matches every tag; the first failSkip matching allocations succeed, then the
    // next failCount of them return null.
    ULONG failTag = 0;
    size_t failSkip = 0;
    size_t failCount = 0;
};

PoolState& pool() {
    static PoolState* state = new PoolState(); // outlives every static destructor
    return *state;
}

} // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    if (PoolType == PagedPool && KeGetCurrentIrql() > APC_LEVEL)
        KeBugCheckEx(BAD_POOL_CALLER, 0x9, KeGetCurrentIrql(), PoolType, NumberOfBytes);
    // Oversized requests return null before any rounding, so the size sum below cannot overflow.
    if (NumberOfBytes > (size_t(1) << 40)) return nullptr;
    PoolState& state = pool();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // Example: failPoolAllocations(T, 2, 1) lets two T-tagged allocations through, fails the
        // third, and lets later ones succeed.
        if (state.failCount && (state.failTag == 0 || state.failTag == Tag)) {
            if (state.failSkip)
                --state.failSkip;
            else {
                --state.failCount;
                return nullptr;
            }
        }
    }
    // aligned_alloc takes a size that is a multiple of the alignment; e.g. 20 bytes becomes 32 +
    // 32 = 64.
    auto* header = static_cast<PoolHeader*>(aligned_alloc(16, sizeof(PoolHeader) + ((NumberOfBytes + 15) & ~size_t(15))));
    if (!header) return nullptr;
    header->magic = kLiveMagic;
    header->tag = Tag;
    header->poolType = PoolType;
    header->size = NumberOfBytes;
    // Counts change only after a real allocation, so null returns leave them untouched.
    std::lock_guard<std::mutex> guard(state.lock);
    ++state.live[Tag];
    ++state.liveTotal;
    return header + 1;
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) {
    if (!P) KeBugCheckEx(BAD_POOL_CALLER, 0x46, 0, 0, 0);
    auto* header = static_cast<PoolHeader*>(P) - 1;
    if (header->magic != kLiveMagic) KeBugCheckEx(BAD_POOL_CALLER, 0x7, header->magic, reinterpret_cast<ULONG_PTR>(P), 0);
    // Tag 0, as ExFreePool passes, skips the tag comparison.
    if (Tag != 0 && header->tag != Tag) KeBugCheckEx(BAD_POOL_CALLER, 0xA, reinterpret_cast<ULONG_PTR>(P), header->tag, Tag);
    PoolState& state = pool();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        auto it = state.live.find(header->tag);
        // A tag with no live count means headers and counts disagree; this stops instead of
        // letting the count underflow.
        if (it == state.live.end() || it->second == 0) KeBugCheckEx(DRIVER_CORRUPTED_EXPOOL, header->tag, 0, 0, 0);
        // Erasing emptied tags lets poolLiveCount report 0 through its not-found branch.
        if (--it->second == 0) state.live.erase(it);
        --state.liveTotal;
    }
    header->magic = kFreedMagic;
    free(header);
}

void ExFreePool(PVOID P) { ExFreePoolWithTag(P, 0); }

namespace platform::kernel {

size_t poolLiveCount(ULONG tag) {
    PoolState& state = pool();
    std::lock_guard<std::mutex> guard(state.lock);
    // Tag 0 asks for the total across all tags.
    if (tag == 0) return state.liveTotal;
    auto it = state.live.find(tag);
    return it == state.live.end() ? 0 : it->second;
}

void failPoolAllocations(ULONG tag, size_t skip, size_t count) {
    PoolState& state = pool();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failTag = tag;
    state.failSkip = skip;
    state.failCount = count;
}

void clearPoolFailures() { failPoolAllocations(0, 0, 0); }

} // namespace platform::kernel
