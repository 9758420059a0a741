// Mutexes and their API.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "objects/Futex.h"
#include "objects/NamedObjects.h"
#include "objects/SyncObjects.h"
#include "win/errors.h"
#include "win/handles.h"

namespace platform {

GenericMapping mutexGenericMapping() {
    return {READ_CONTROL | MUTANT_QUERY_STATE, READ_CONTROL, READ_CONTROL | SYNCHRONIZE, MUTEX_ALL_ACCESS};
}

bool initMutexState(MutexState* state) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init(&state->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    state->recursion = 0;
    return rc == 0;
}

MutexObject::MutexObject(std::shared_ptr<StateHolder> holder)
    : holder_(std::move(holder)), state_(static_cast<MutexState*>(holder_->state())) {}

MutexObject::~MutexObject() {
    // A thread of this process that still owns the mutex has it on its robust list, which the
    // kernel walks when the thread ends: the memory must stay mapped until then.
    uint32_t owner = __atomic_load_n(lockWord(), __ATOMIC_ACQUIRE) & FUTEX_TID_MASK;
    if (owner != 0) {
        struct stat st {};
        std::string task = "/proc/self/task/" + std::to_string(owner);
        if (::stat(task.c_str(), &st) == 0) holder_->keepMapped();
    }
}

uint32_t* MutexObject::lockWord() const { return reinterpret_cast<uint32_t*>(&state_->mutex.__data.__lock); }

GenericMapping MutexObject::genericMapping() const { return mutexGenericMapping(); }

WaitPoint MutexObject::waitPoint() {
    WaitPoint wp;
    wp.futexWord = lockWord();
    wp.shared = true;
    return wp;
}

AcquireResult MutexObject::tryAcquire() {
    uint32_t w = __atomic_load_n(lockWord(), __ATOMIC_ACQUIRE);
    if ((w & FUTEX_TID_MASK) == currentTid() && !(w & FUTEX_OWNER_DIED)) {
        ++state_->recursion;
        return AcquireResult::Acquired;
    }
    int rc = pthread_mutex_trylock(&state_->mutex);
    if (rc == 0) {
        state_->recursion = 1;
        return AcquireResult::Acquired;
    }
    if (rc == EOWNERDEAD) {
        // The owner ended without releasing: the mutex is ours and stays usable.
        pthread_mutex_consistent(&state_->mutex);
        state_->recursion = 1;
        return AcquireResult::Abandoned;
    }
    return AcquireResult::NotSignalled;
}

bool MutexObject::isSignalled() {
    uint32_t w = __atomic_load_n(lockWord(), __ATOMIC_ACQUIRE);
    return (w & FUTEX_TID_MASK) == 0 || (w & FUTEX_OWNER_DIED) || (w & FUTEX_TID_MASK) == currentTid();
}

std::optional<uint32_t> MutexObject::prepareSleep(uint32_t observed) {
    // The kernel wakes waiters of a dead owner's mutex only when the waiters flag is set.
    if ((observed & FUTEX_TID_MASK) == 0 || (observed & FUTEX_OWNER_DIED)) return std::nullopt;
    if (observed & FUTEX_WAITERS) return observed;
    uint32_t expected = observed;
    if (__atomic_compare_exchange_n(lockWord(), &expected, observed | FUTEX_WAITERS, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return observed | FUTEX_WAITERS;
    return std::nullopt;
}

bool MutexObject::release() {
    uint32_t w = __atomic_load_n(lockWord(), __ATOMIC_ACQUIRE);
    if ((w & FUTEX_TID_MASK) != currentTid() || state_->recursion == 0) return false;
    if (--state_->recursion == 0) {
        pthread_mutex_unlock(&state_->mutex);
        // glibc wakes one waiter when the waiters flag is set; waits on several objects need all.
        futexWakeAll(lockWord(), true);
    }
    return true;
}

} // namespace platform

using namespace platform;

namespace {

HANDLE createMutex(LPSECURITY_ATTRIBUTES sa, bool initialOwner, const wchar_t* name, ACCESS_MASK desired) {
    bool inherit = sa && sa->bInheritHandle;
    std::shared_ptr<StateHolder> holder;
    bool created = true;
    ACCESS_MASK granted = desired;
    if (!name || !*name) {
        holder = privateState(sizeof(MutexState));
        if (!initMutexState(static_cast<MutexState*>(holder->state()))) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    } else {
        NamedRequest req;
        req.kind = NamedKind::Mutex;
        req.name = name;
        req.attributes = sa;
        req.desired = desired;
        req.mapping = mutexGenericMapping();
        req.init = [](void* state) { initMutexState(static_cast<MutexState*>(state)); };
        NamedResult r = openNamedObject(req);
        if (!r.holder) {
            SetLastError(r.error);
            return nullptr;
        }
        holder = r.holder;
        created = r.created;
        granted = r.granted;
    }
    auto obj = std::make_shared<MutexObject>(holder);
    if (initialOwner && created) obj->tryAcquire();
    HANDLE h = insertHandle(obj, granted, inherit);
    SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return h;
}

} // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, const wchar_t* name) {
    return createMutex(attributes, initialOwner != FALSE, name, MUTEX_ALL_ACCESS);
}

HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, const wchar_t* name, DWORD flags, DWORD desiredAccess) {
    return createMutex(attributes, flags & CREATE_MUTEX_INITIAL_OWNER, name,
                       mapGenericAccess(desiredAccess, mutexGenericMapping()));
}

HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, const wchar_t* name) {
    return openNamedHandle(NamedKind::Mutex, name, desiredAccess, mutexGenericMapping(), inheritHandle,
                           [](std::shared_ptr<NamedHolder> h) { return std::make_shared<MutexObject>(std::move(h)); });
}

BOOL ReleaseMutex(HANDLE mutex) {
    DWORD error = 0;
    auto m = referenceHandleAs<MutexObject>(mutex, ObjectType::Mutex, 0, &error);
    if (!m) {
        SetLastError(error);
        return FALSE;
    }
    if (!m->release()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}
