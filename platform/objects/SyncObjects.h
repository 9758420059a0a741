// Events and mutexes. Their state lives in a small block that is either private to the process
// (unnamed objects) or part of a named object's backing file mapped shared by every process that
// holds the object.
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "objects/KernelObject.h"

namespace platform {

// Event state: bit 0 is the signalled flag, the bits above count changes, so the futex word
// changes whenever the event is set or reset.
struct EventState {
    std::atomic<uint32_t> word;
    uint32_t manualReset;
};

// Mutex state: a robust process-shared pthread mutex gives ownership and the kernel's notice of a
// dead owner (FUTEX_OWNER_DIED in its lock word); the recursion count is the owner's.
struct MutexState {
    pthread_mutex_t mutex;
    uint32_t recursion;
};

void initEventState(EventState* state, bool manualReset, bool initialState);
bool initMutexState(MutexState* state);

// Keeps the memory that holds an object's state alive (a mapping of a backing file, or heap).
class StateHolder {
public:
    virtual ~StateHolder() = default;
    virtual void* state() = 0;
    virtual std::wstring name() const { return {}; }
    virtual bool shared() const = 0;
    // Leave the memory mapped for the rest of the process (a mutex owned by a thread of ours).
    virtual void keepMapped() {}
};

class EventObject : public KernelObject {
public:
    explicit EventObject(std::shared_ptr<StateHolder> holder);
    ObjectType type() const override { return ObjectType::Event; }
    bool waitable() const override { return true; }
    WaitPoint waitPoint() override;
    AcquireResult tryAcquire() override;
    bool isSignalled() override;
    // Only an auto-reset event gave something up; a manual-reset one keeps its state (which
    // another thread may have reset meanwhile).
    void undoAcquire() override;
    std::wstring name() const override { return holder_->name(); }
    GenericMapping genericMapping() const override;

    std::shared_ptr<WaitSource> waitSource() override;
    bool addPoller(int eventFd) override;
    void removePoller(int eventFd) override;

    void set();
    void reset();
    std::shared_ptr<StateHolder> holder() const { return holder_; }

    // Makes the waiters of this event read `source` while it has receives pending (an unnamed
    // event only: waiters in other processes could not). False when the event is named or
    // serves another connection that still has receives pending.
    bool attachSource(const std::shared_ptr<WaitSource>& source);
    // Changes the word without changing the state: sleeping waiters look at the event again
    // (and at its source, attached or newly wanted).
    void poke();

private:
    void notifyPollers();

    std::shared_ptr<StateHolder> holder_;
    EventState* state_;
    const bool local_; // unnamed: only this process changes the state
    std::mutex extraMutex_;
    std::weak_ptr<WaitSource> source_;
    std::vector<int> pollers_;
    std::atomic<int> pollerCount_{0};
};

class MutexObject : public KernelObject {
public:
    explicit MutexObject(std::shared_ptr<StateHolder> holder);
    ~MutexObject() override;
    ObjectType type() const override { return ObjectType::Mutex; }
    bool waitable() const override { return true; }
    WaitPoint waitPoint() override;
    AcquireResult tryAcquire() override;
    bool isSignalled() override;
    void undoAcquire() override { release(); }
    std::optional<uint32_t> prepareSleep(uint32_t observed) override;
    std::wstring name() const override { return holder_->name(); }
    GenericMapping genericMapping() const override;

    // False when the calling thread does not own the mutex.
    bool release();
    std::shared_ptr<StateHolder> holder() const { return holder_; }

private:
    uint32_t* lockWord() const;
    std::shared_ptr<StateHolder> holder_;
    MutexState* state_;
};

// State blocks of unnamed objects.
std::shared_ptr<StateHolder> privateState(size_t bytes);

GenericMapping eventGenericMapping();
GenericMapping mutexGenericMapping();
GenericMapping sectionGenericMapping();

} // namespace platform
