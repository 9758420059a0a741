// Internal interface of the handle table: every HANDLE of this process names a KernelObject with
// the access the handle was opened with. Areas (events, mutexes, sections, files, processes,
// threads, ports, tokens, snapshots) derive their objects from KernelObject.
#pragma once

#include <memory>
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
    WaitRegistration,
    Other,
};

// How a waiter sleeps until an object may have changed state.
struct WaitPoint {
    // A 32-bit word that changes whenever the object's state may have changed; null if none.
    // shared: the word lives in memory shared between processes (no FUTEX_PRIVATE_FLAG).
    const uint32_t* futexWord = nullptr;
    bool shared = false;
    // Or a file descriptor that becomes readable when the object is signalled (pidfd); -1 if none.
    int fd = -1;
};

enum class AcquireResult { NotSignalled, Acquired, Abandoned };

class KernelObject {
public:
    virtual ~KernelObject() = default;
    virtual ObjectType type() const = 0;

    // Waitable objects. tryAcquire checks the state and, when signalled, consumes it as a
    // satisfied wait does (auto-reset events reset, mutexes become owned by the calling thread).
    virtual bool waitable() const { return false; }
    virtual WaitPoint waitPoint() { return {}; }
    // The current value of the futex word (read before tryAcquire, so a change in between is seen).
    virtual AcquireResult tryAcquire() { return AcquireResult::NotSignalled; }
    // For wait-all: tells whether tryAcquire would succeed without consuming anything.
    virtual bool isSignalled() { return false; }
    // The object's name (named objects), for diagnostics.
    virtual std::wstring name() const { return {}; }
    // Called when the last handle of this process to the object is closed.
    virtual void lastHandleClosed() {}
    // Objects backed by a Linux file descriptor (files, sockets) report it; -1 otherwise.
    // A file mapping of a file handle maps this descriptor.
    virtual int fileDescriptor() const { return -1; }
};

// Inserts a handle to obj with the given granted access; returns the new handle (never null or -1).
HANDLE insertHandle(std::shared_ptr<KernelObject> obj, ACCESS_MASK granted, bool inheritable = false);

// The object a handle names, when it is of the expected type (Other accepts any type) and the
// handle grants every bit of `required` (0: no check). On failure returns null and sets *error:
// ERROR_INVALID_HANDLE for an unknown handle or a wrong type, ERROR_ACCESS_DENIED for missing access.
std::shared_ptr<KernelObject> referenceHandle(HANDLE h, ObjectType expected, ACCESS_MASK required, DWORD* error);

template <typename T>
std::shared_ptr<T> referenceHandleAs(HANDLE h, ObjectType expected, ACCESS_MASK required, DWORD* error) {
    return std::static_pointer_cast<T>(referenceHandle(h, expected, required, error));
}

// The access a handle was opened with; 0 for an unknown handle.
ACCESS_MASK handleAccess(HANDLE h);

// Removes the handle; the object lives on while other handles or references hold it.
bool closeHandle(HANDLE h, DWORD* error);

} // namespace platform
