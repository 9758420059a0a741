// Events and their API.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "objects/Futex.h"
#include "objects/NamedObjects.h"
#include "objects/SyncObjects.h"
#include "win/errors.h"
#include "win/handles.h"

namespace platform {

namespace {

class HeapState : public StateHolder {
public:
    explicit HeapState(size_t bytes) : memory_(std::aligned_alloc(64, (bytes + 63) / 64 * 64)) {
        std::memset(memory_, 0, (bytes + 63) / 64 * 64);
    }
    ~HeapState() override {
        if (!kept_) std::free(memory_);
    }
    void* state() override { return memory_; }
    bool shared() const override { return true; } // process-shared pthread objects wake without the private flag
    void keepMapped() override { kept_ = true; }

private:
    void* memory_;
    bool kept_ = false;
};

} // namespace

std::shared_ptr<StateHolder> privateState(size_t bytes) { return std::make_shared<HeapState>(bytes); }

GenericMapping eventGenericMapping() {
    return {READ_CONTROL | EVENT_QUERY_STATE, READ_CONTROL | EVENT_MODIFY_STATE, READ_CONTROL | SYNCHRONIZE,
            EVENT_ALL_ACCESS};
}

void initEventState(EventState* state, bool manualReset, bool initialState) {
    state->manualReset = manualReset ? 1 : 0;
    state->word.store(initialState ? 1u : 0u);
}

EventObject::EventObject(std::shared_ptr<StateHolder> holder)
    : holder_(std::move(holder)), state_(static_cast<EventState*>(holder_->state())), local_(holder_->name().empty()) {}

GenericMapping EventObject::genericMapping() const { return eventGenericMapping(); }

WaitPoint EventObject::waitPoint() {
    WaitPoint wp;
    wp.futexWord = reinterpret_cast<const uint32_t*>(&state_->word);
    wp.shared = holder_->shared();
    return wp;
}

AcquireResult EventObject::tryAcquire() {
    uint32_t w = state_->word.load();
    if (!(w & 1u)) return AcquireResult::NotSignalled;
    if (state_->manualReset) return AcquireResult::Acquired;
    while (w & 1u) {
        if (state_->word.compare_exchange_weak(w, (w + 2u) & ~1u)) return AcquireResult::Acquired;
    }
    return AcquireResult::NotSignalled;
}

bool EventObject::isSignalled() { return state_->word.load() & 1u; }

void EventObject::undoAcquire() {
    if (!state_->manualReset) set();
}

void EventObject::set() {
    uint32_t w = state_->word.load();
    while (!state_->word.compare_exchange_weak(w, (w + 2u) | 1u)) {
    }
    futexWakeAll(&state_->word, holder_->shared());
    notifyPollers();
}

void EventObject::poke() {
    state_->word.fetch_add(2u);
    futexWakeAll(&state_->word, holder_->shared());
    notifyPollers();
}

void EventObject::notifyPollers() {
    // The word changed before this load (both sequentially consistent); a poller registers before
    // it reads the word again, so either it sees the change or it is written to.
    if (pollerCount_.load() == 0) return;
    std::lock_guard<std::mutex> lock(extraMutex_);
    for (int fd : pollers_) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
}

bool EventObject::addPoller(int eventFd) {
    if (!local_) return false;
    std::lock_guard<std::mutex> lock(extraMutex_);
    pollers_.push_back(eventFd);
    pollerCount_.fetch_add(1);
    return true;
}

void EventObject::removePoller(int eventFd) {
    std::lock_guard<std::mutex> lock(extraMutex_);
    auto it = std::find(pollers_.begin(), pollers_.end(), eventFd);
    if (it == pollers_.end()) return;
    pollers_.erase(it);
    pollerCount_.fetch_sub(1);
}

std::shared_ptr<WaitSource> EventObject::waitSource() {
    if (!local_) return nullptr;
    std::lock_guard<std::mutex> lock(extraMutex_);
    return source_.lock();
}

bool EventObject::attachSource(const std::shared_ptr<WaitSource>& source) {
    if (!local_) return false;
    std::shared_ptr<WaitSource> current;
    {
        std::lock_guard<std::mutex> lock(extraMutex_);
        current = source_.lock();
        if (!current || current == source) {
            source_ = source;
            return true;
        }
    }
    // Another connection's: asked outside the lock (its own lock may be held by a thread setting
    // this event).
    if (current->wanted()) return false;
    std::lock_guard<std::mutex> lock(extraMutex_);
    if (source_.lock() != current) return false;
    source_ = source;
    return true;
}

void EventObject::reset() {
    uint32_t w = state_->word.load();
    while ((w & 1u) && !state_->word.compare_exchange_weak(w, (w + 2u) & ~1u)) {
    }
}

} // namespace platform

using namespace platform;

namespace {

std::shared_ptr<EventObject> eventOf(HANDLE h, ACCESS_MASK required) {
    DWORD error = 0;
    auto ev = referenceHandleAs<EventObject>(h, ObjectType::Event, required, &error);
    if (!ev) SetLastError(error);
    return ev;
}

HANDLE createEvent(LPSECURITY_ATTRIBUTES sa, bool manualReset, bool initialState, const wchar_t* name,
                   ACCESS_MASK desired) {
    bool inherit = sa && sa->bInheritHandle;
    if (!name || !*name) {
        auto holder = privateState(sizeof(EventState));
        initEventState(static_cast<EventState*>(holder->state()), manualReset, initialState);
        HANDLE h = insertHandle(std::make_shared<EventObject>(holder), desired, inherit);
        SetLastError(ERROR_SUCCESS);
        return h;
    }
    NamedRequest req;
    req.kind = NamedKind::Event;
    req.name = name;
    req.attributes = sa;
    req.desired = desired;
    req.mapping = eventGenericMapping();
    req.init = [&](void* state) { initEventState(static_cast<EventState*>(state), manualReset, initialState); };
    NamedResult r = openNamedObject(req);
    if (!r.holder) {
        SetLastError(r.error);
        return nullptr;
    }
    HANDLE h = insertHandle(std::make_shared<EventObject>(r.holder), r.granted, inherit);
    SetLastError(r.created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return h;
}

} // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, const wchar_t* name) {
    return createEvent(attributes, manualReset != FALSE, initialState != FALSE, name, EVENT_ALL_ACCESS);
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, const wchar_t* name, DWORD flags, DWORD desiredAccess) {
    return createEvent(attributes, flags & CREATE_EVENT_MANUAL_RESET, flags & CREATE_EVENT_INITIAL_SET, name,
                       mapGenericAccess(desiredAccess, eventGenericMapping()));
}

HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, const wchar_t* name) {
    return openNamedHandle(NamedKind::Event, name, desiredAccess, eventGenericMapping(), inheritHandle,
                           [](std::shared_ptr<NamedHolder> h) { return std::make_shared<EventObject>(std::move(h)); });
}

BOOL SetEvent(HANDLE event) {
    auto ev = eventOf(event, EVENT_MODIFY_STATE);
    if (!ev) return FALSE;
    ev->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto ev = eventOf(event, EVENT_MODIFY_STATE);
    if (!ev) return FALSE;
    ev->reset();
    return TRUE;
}
