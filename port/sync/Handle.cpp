/*
 * Closing and duplicating Windows handles. closeByRule holds the single closing rule and reports
 * whether CloseHandle succeeded; win32HandleClose, ScopedHandle::close and ScopedHandle::receive
 * all go through it, and duplicateHandle copies a handle within the current process.
 */
#include "port/sync/Handle.h"

#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"

namespace {

// The closing rule; false when CloseHandle was called and failed.
bool closeByRule(HANDLE& handle) noexcept {
    // Returning here skips the final assignment, so a null handle stays null instead of becoming
    // -1.
    if (handle == nullptr) return true;
    BOOL closed = TRUE;
    if (handle != INVALID_HANDLE_VALUE && handle != GetCurrentProcess() && handle != GetCurrentThread())
        closed = CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    return closed != FALSE;
}

} // namespace

void win32HandleClose(HANDLE& handle) { closeByRule(handle); }

namespace win32 {

bool ScopedHandle::close() noexcept { return closeByRule(handle_); }

HANDLE* ScopedHandle::receive() noexcept {
    closeByRule(handle_);
    // closeByRule leaves -1, so the slot is reset to null; a call that writes nothing back leaves
    // the owner empty.
    handle_ = nullptr;
    return &handle_;
}

HANDLE duplicateHandle(HANDLE handle, DWORD desiredAccess) {
    HANDLE out = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &out, desiredAccess, FALSE,
                         desiredAccess == 0 ? DUPLICATE_SAME_ACCESS : 0))
        THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    return out;
}

} // namespace win32
