// Owned Windows handles: the one closing rule and duplication.
#pragma once

#include "windows.h"

// The closing rule of every owner of a handle: nothing happens for -1 or null or the pseudo
// handles of the current process and thread (GetCurrentProcess(), GetCurrentThread()); any other
// handle is closed. Afterwards the handle is -1, except that a null handle stays null.
void win32HandleClose(HANDLE& handle);

namespace win32 {

using ::win32HandleClose;

// A handle that one scope opens, uses and closes (a file read or written in one function): closed
// by the rule above when the scope ends, or earlier by close(), which tells whether CloseHandle
// succeeded (true when there was nothing to close). receive() serves calls that hand a new handle
// back through a pointer (OpenProcessToken, DuplicateToken): it closes what the owner holds and
// gives the address of the emptied (null) handle. release() hands the handle over to the caller,
// who closes it, and leaves the owner empty.
class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE handle = nullptr) noexcept : handle_(handle) {}
    ~ScopedHandle() { close(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE get() const noexcept { return handle_; }
    bool close() noexcept;
    HANDLE* receive() noexcept;
    HANDLE release() noexcept {
        const HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }

private:
    HANDLE handle_;
};

// DuplicateHandle within the current process, not inheritable; access 0 keeps the source's
// access. Failure: log-then-throw win32::Win32Error with the last error.
HANDLE duplicateHandle(HANDLE handle, DWORD desiredAccess = 0);

} // namespace win32
