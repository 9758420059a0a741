// Waitable handles, the wait for the first of several handles, and the lock interface with its
// named mutex.
#pragma once

#include <string>
#include <vector>

#include "windows.h"

namespace win32 {

// An owned waitable handle.
class Waitable {
public:
    virtual ~Waitable() = default;
    // Returns when the object is signalled within ms milliseconds. A time-out throws
    // win32::Win32Error with WAIT_TIMEOUT (258), an abandoned mutex with ERROR_ABANDONED_WAIT_0
    // (735), a failed wait with the last error; each after the exception record (file Lockable).
    virtual void wait(DWORD milliseconds);
    virtual HANDLE handle() const = 0;
};

// Waits without a time-out for the first of the handles; returns the index of the signalled one
// (the lowest when several are). Abandoned or failed: log-then-throw win32::Win32Error.
size_t waitForAny(const std::vector<HANDLE>& handles);

class Lockable {
public:
    virtual ~Lockable() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

// A named mutex, created or opened (an existing one counts as success). Not copyable.
class Mutex : public Lockable {
public:
    Mutex(const std::wstring& name, SECURITY_ATTRIBUTES* attributes);
    ~Mutex() override;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Waits without a time-out. A mutex whose owner ended is logged, released and thrown as
    // win32::Win32Error(ERROR_ABANDONED_WAIT_0): the mutex is usable again by everybody.
    void lock() override;
    void unlock() override;
    HANDLE handle() const { return handle_; }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

} // namespace win32
