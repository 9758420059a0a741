// Internal interface of the handle table: every HANDLE of this process names a KernelObject with
// the access the handle was opened with. Areas (events, mutexes, sections, files, processes,
// threads, ports, tokens, snapshots) derive their objects from KernelObject.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "win/basetypes.h"

namespace platform {

enum class ObjectType {
    Event,
    Mutex,
    Semaphore,
    Section,   // file mapping
    File,
    Process,
    Thread,
    Token,
    Snapshot,  // toolhelp snapshot
    Port,      // filter communication port (client side)
    Key,       // registry key
    WaitRegistration,
    Other,
};

// How a waiter sleeps until an object may have changed state.
struct WaitPoint {
    // A 32-bit word that changes whenever the object's state may have changed; null if none.
    // shared: the word lives in memory shared between processes (no FUTEX_PRIVATE_FLAG).
    // Whoever changes the state changes the word and wakes its waiters (FUTEX_WAKE, all of them).
    const uint32_t* futexWord = nullptr;
    bool shared = false;
    // Or a file descriptor that becomes readable when the object is signalled (pidfd); -1 if none.
    int fd = -1;
};

enum class AcquireResult { NotSignalled, Acquired, Abandoned };

// A connection that a waiting thread may read for itself: a port whose receives complete by
// setting an event. The thread that waits on the event reads the port's frames while it sleeps,
// so a message wakes the thread it is for, not a reader thread that then wakes it. One thread at
// a time reads (holds the turn); the others sleep as usual and are woken by what the reader does.
class WaitSource {
public:
    virtual ~WaitSource() = default;
    // Receives are pending that complete only when somebody reads.
    virtual bool wanted() = 0;
    // Readable when there is a frame (or the end of the connection) to read.
    virtual int descriptor() const = 0;
    // Takes the turn to read; false when another thread holds it.
    virtual bool tryTakeTurn() = 0;
    // Reads and handles a frame when `readable` (the descriptor polled readable; nothing is read
    // otherwise), and gives the turn back.
    virtual void readReadyAndRelease(bool readable) = 0;
    // A private futex word that changes when the turn is given back while threads wait for it;
    // turnWaiter(+1/-1) tells the holder that such a thread sleeps on it.
    virtual const uint32_t* turnWord() = 0;
    virtual void turnWaiter(int delta) = 0;
    // A waiter that cannot sleep on the descriptor asks the connection's own reader to read.
    virtual void readerHelp(int delta) = 0;
    // Called when tryTakeTurn failed: waits while the holder has a frame in hand or one is ready
    // for it to read. True when it waited for one (what it completed is to be looked at), false
    // when none was under way (or the calling thread is the holder).
    virtual bool awaitOthersFrame() = 0;
    // Counts the frames handled so far, by whichever thread: a change tells a waiter that
    // receives may have completed since it looked.
    virtual uint32_t framesHandled() = 0;
};

// The Windows generic-rights mapping of an object type.
struct GenericMapping {
    ACCESS_MASK read, write, execute, all;
};

class KernelObject {
public:
    virtual ~KernelObject() = default;
    virtual ObjectType type() const = 0;

    // Waitable objects. A wait reads the futex word, then calls tryAcquire, which checks the state
    // and, when signalled, consumes it as a satisfied wait does (auto-reset events reset, mutexes
    // become owned by the calling thread); a change in between is seen by the futex wait.
    virtual bool waitable() const { return false; }
    virtual WaitPoint waitPoint() { return {}; }
    virtual AcquireResult tryAcquire() { return AcquireResult::NotSignalled; }
    // For wait-all: tells whether tryAcquire would succeed without consuming anything.
    virtual bool isSignalled() { return false; }
    // Wait-all only: gives back what a successful tryAcquire took, when another object of the set
    // could not be acquired after all.
    virtual void undoAcquire() {}
    // Called before the waiter sleeps on the futex word, with the word's value read before
    // tryAcquire. Returns the value to sleep on, or nullopt when the state has changed and the
    // wait must look again (objects whose wakers need a flag in the word set it here).
    virtual std::optional<uint32_t> prepareSleep(uint32_t observed) { return observed; }
    // A connection the waiter reads while it sleeps on this object (see WaitSource); null if none.
    virtual std::shared_ptr<WaitSource> waitSource() { return nullptr; }
    // Objects whose futex word only this process changes also write 1 to each registered
    // eventfd when they change, so that a waiter can sleep in poll() on them and on descriptors
    // at once. False when the object cannot (its state is shared with other processes).
    virtual bool addPoller(int /*eventFd*/) { return false; }
    virtual void removePoller(int /*eventFd*/) {}

    // The object's name (named objects), for diagnostics.
    virtual std::wstring name() const { return {}; }
    // Called when the last handle of this process to the object is closed.
    virtual void lastHandleClosed() {}
    // Objects backed by a Linux file descriptor (files, sockets) report it; -1 otherwise.
    // A file mapping of a file handle maps this descriptor.
    virtual int fileDescriptor() const { return -1; }
    // GENERIC_READ/WRITE/EXECUTE/ALL in a requested access become these rights.
    virtual GenericMapping genericMapping() const {
        return {READ_CONTROL, READ_CONTROL, READ_CONTROL | SYNCHRONIZE, STANDARD_RIGHTS_ALL | SPECIFIC_RIGHTS_ALL};
    }
};

// Replaces the generic bits of an access mask by the object's specific rights.
ACCESS_MASK mapGenericAccess(ACCESS_MASK access, const GenericMapping& mapping);

// Inserts a handle to obj with the given granted access; returns the new handle (never null or -1).
HANDLE insertHandle(std::shared_ptr<KernelObject> obj, ACCESS_MASK granted, bool inheritable = false);

// The object a handle names, when it is of the expected type (Other accepts any type) and the
// handle grants every bit of `required` (0: no check). On failure returns null and sets *error:
// ERROR_INVALID_HANDLE for an unknown handle or a wrong type, ERROR_ACCESS_DENIED for missing access.
// The pseudo handles GetCurrentProcess() (-1) and GetCurrentThread() (-2) name the objects that the
// resolver below makes (with all access); without a resolver they are invalid.
std::shared_ptr<KernelObject> referenceHandle(HANDLE h, ObjectType expected, ACCESS_MASK required, DWORD* error);

template <typename T>
std::shared_ptr<T> referenceHandleAs(HANDLE h, ObjectType expected, ACCESS_MASK required, DWORD* error) {
    return std::static_pointer_cast<T>(referenceHandle(h, expected, required, error));
}

// The access a handle was opened with; 0 for an unknown handle.
ACCESS_MASK handleAccess(HANDLE h);

// Removes the handle when its object is of the expected type (Other accepts any); the object
// lives on while other handles or references hold it. ERROR_INVALID_HANDLE otherwise.
bool closeHandle(HANDLE h, ObjectType expected, DWORD* error);

// The pseudo handles.
inline HANDLE currentProcessPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
inline HANDLE currentThreadPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }
inline bool isPseudoHandle(HANDLE h) { return h == currentProcessPseudoHandle() || h == currentThreadPseudoHandle(); }

// The processes area installs the function that makes the objects of the calling process and
// thread (called with one of the two pseudo handles; returns null when it cannot).
using PseudoHandleResolver = std::shared_ptr<KernelObject> (*)(HANDLE pseudoHandle);
void setPseudoHandleResolver(PseudoHandleResolver resolver);

} // namespace platform
