// Executive resources: shared/exclusive locks with recursive exclusive ownership. The state
// lives inside the caller's ERESOURCE storage. As in the NT kernel, a thread waiting for exclusive
// ownership goes before threads that ask for shared ownership after it (except those that hold it
// shared already), so a stream of shared holders cannot keep it waiting for ever.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "host/kernel.h"
#include "nt/ntddk.h"

namespace {

constexpr uint32_t kLiveMagic = 0x52455352; // "RESR"

struct ResourceState {
    uint32_t magic = kLiveMagic;
    std::mutex lock;
    std::condition_variable changed;
    std::thread::id exclusiveOwner;
    ULONG exclusiveCount = 0;
    ULONG sharedCount = 0;
    ULONG exclusiveWaiters = 0;
};
static_assert(sizeof(ResourceState) <= sizeof(ERESOURCE::Opaque));
static_assert(alignof(ResourceState) <= alignof(ERESOURCE));

ResourceState* stateOf(PERESOURCE resource) {
    auto* state = std::launder(reinterpret_cast<ResourceState*>(resource->Opaque));
    if (state->magic != kLiveMagic) KeBugCheckEx(RESOURCE_NOT_OWNED, reinterpret_cast<ULONG_PTR>(resource), 0, 0, 1);
    return state;
}

// The resources this thread holds shared, and how often: a shared holder may take it shared again
// although an exclusive waiter waits (the waiter waits for it in turn).
thread_local std::vector<std::pair<const ResourceState*, ULONG>> sharedHoldings;

ULONG* sharedHoldingOf(const ResourceState* state) {
    for (auto& holding : sharedHoldings)
        if (holding.first == state) return &holding.second;
    return nullptr;
}

void checkAcquireContext(PERESOURCE resource) {
    if (KeGetCurrentIrql() > APC_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, reinterpret_cast<ULONG_PTR>(resource), 4);
    // Normal kernel APCs must be off, or a suspended holder could block the system.
    if (!KeAreApcsDisabled()) KeBugCheckEx(RESOURCE_NOT_OWNED, reinterpret_cast<ULONG_PTR>(resource), 0, 0, 2);
}

} // namespace

NTSTATUS ExInitializeResourceLite(PERESOURCE Resource) {
    new (Resource->Opaque) ResourceState();
    return STATUS_SUCCESS;
}

NTSTATUS ExDeleteResourceLite(PERESOURCE Resource) {
    ResourceState* state = stateOf(Resource);
    {
        std::lock_guard<std::mutex> guard(state->lock);
        if (state->exclusiveCount || state->sharedCount)
            KeBugCheckEx(RESOURCE_NOT_OWNED, reinterpret_cast<ULONG_PTR>(Resource), state->exclusiveCount,
                         state->sharedCount, 3);
    }
    state->magic = 0;
    state->~ResourceState();
    return STATUS_SUCCESS;
}

BOOLEAN ExAcquireResourceSharedLite(PERESOURCE Resource, BOOLEAN Wait) {
    checkAcquireContext(Resource);
    ResourceState* state = stateOf(Resource);
    const auto me = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(state->lock);
    if (state->exclusiveCount && state->exclusiveOwner == me) {
        ++state->exclusiveCount; // the exclusive owner may also take it shared
        return TRUE;
    }
    ULONG* held = sharedHoldingOf(state);
    auto grantable = [&] { return state->exclusiveCount == 0 && (held || state->exclusiveWaiters == 0); };
    if (!grantable() && !Wait) return FALSE;
    state->changed.wait(guard, grantable);
    ++state->sharedCount;
    if (held)
        ++*held;
    else
        sharedHoldings.emplace_back(state, 1);
    return TRUE;
}

BOOLEAN ExAcquireResourceExclusiveLite(PERESOURCE Resource, BOOLEAN Wait) {
    checkAcquireContext(Resource);
    ResourceState* state = stateOf(Resource);
    const auto me = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(state->lock);
    if (state->exclusiveCount && state->exclusiveOwner == me) {
        ++state->exclusiveCount;
        return TRUE;
    }
    auto free = [&] { return state->exclusiveCount == 0 && state->sharedCount == 0; };
    if (!free() && !Wait) return FALSE;
    ++state->exclusiveWaiters;
    state->changed.wait(guard, free);
    --state->exclusiveWaiters;
    state->exclusiveOwner = me;
    state->exclusiveCount = 1;
    return TRUE;
}

void ExReleaseResourceLite(PERESOURCE Resource) {
    ResourceState* state = stateOf(Resource);
    const auto me = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(state->lock);
    if (state->exclusiveCount && state->exclusiveOwner == me) {
        if (--state->exclusiveCount == 0) {
            state->exclusiveOwner = std::thread::id();
            state->changed.notify_all();
        }
        return;
    }
    if (state->sharedCount == 0) KeBugCheckEx(RESOURCE_NOT_OWNED, reinterpret_cast<ULONG_PTR>(Resource), 0, 0, 4);
    if (ULONG* held = sharedHoldingOf(state); held && --*held == 0)
        sharedHoldings.erase(std::find_if(sharedHoldings.begin(), sharedHoldings.end(),
                                          [&](const auto& holding) { return holding.first == state; }));
    if (--state->sharedCount == 0) state->changed.notify_all();
}

BOOLEAN ExIsResourceAcquiredExclusiveLite(PERESOURCE Resource) {
    ResourceState* state = stateOf(Resource);
    std::lock_guard<std::mutex> guard(state->lock);
    return state->exclusiveCount && state->exclusiveOwner == std::this_thread::get_id();
}

ULONG ExIsResourceAcquiredSharedLite(PERESOURCE Resource) {
    ResourceState* state = stateOf(Resource);
    std::lock_guard<std::mutex> guard(state->lock);
    if (state->exclusiveCount && state->exclusiveOwner == std::this_thread::get_id()) return state->exclusiveCount;
    return state->sharedCount; // shared holders are not told apart per thread
}

ULONG platform::kernel::exclusiveWaitersOf(PERESOURCE Resource) {
    ResourceState* state = stateOf(Resource);
    std::lock_guard<std::mutex> guard(state->lock);
    return state->exclusiveWaiters;
}
