/*
 * Owns one event handle, either created here or duplicated from another handle. Copies duplicate
 * the handle so that each object closes its own; moves hand the handle over and leave -1, which
 * the closing rule ignores.
 */
#include "port/sync/Win32Event.h"

#include <stdexcept>
#include <utility>

#include "port/sync/Handle.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"

namespace win32 {

Win32Event::Win32Event(bool manualReset) : manualReset_(manualReset) {
    HANDLE h = CreateEventW(nullptr, manualReset, FALSE, nullptr);
    if (!h) throw win32::Win32Error(L"Win32 Error");
    handle_ = h;
}

Win32Event::Win32Event(HANDLE existing, bool manualReset, DWORD desiredAccess) : manualReset_(manualReset) {
    HANDLE h = duplicateHandle(existing, desiredAccess);
    // duplicateHandle already throws a logged error on failure; this also rejects a returned null
    // or -1.
    if (h == nullptr || h == INVALID_HANDLE_VALUE) throw win32::Win32Error(L"Win32 Error");
    handle_ = h;
}

Win32Event::Win32Event(const Win32Event& other)
    : manualReset_(other.manualReset_), handle_(duplicateHandle(other.handle_, 0)) {}

Win32Event::Win32Event(Win32Event&& other) noexcept
    : manualReset_(other.manualReset_), handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}

Win32Event& Win32Event::operator=(const Win32Event& other) {
    if (this != &other) {
        // The duplicate is made before the old handle is closed, so a failed duplication throws
        // with this object unchanged.
        HANDLE copy = duplicateHandle(other.handle_, 0);
        win32HandleClose(handle_);
        handle_ = copy;
        manualReset_ = other.manualReset_;
    }
    return *this;
}

Win32Event& Win32Event::operator=(Win32Event&& other) noexcept {
    if (this != &other) {
        win32HandleClose(handle_);
        handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
        manualReset_ = other.manualReset_;
    }
    return *this;
}

Win32Event::~Win32Event() { win32HandleClose(handle_); }

void Win32Event::set() {
    if (!SetEvent(handle_)) throw win32::Win32Error(L"Win32 Error");
}

void Win32Event::reset() {
    if (!ResetEvent(handle_)) throw win32::Win32Error(L"Win32 Error");
}

bool Win32Event::isSet() const {
    if (!manualReset_) THROW_LOGGED(std::runtime_error, "isSet called on an event that isn't manually reset");
    // A zero time-out only polls, and waiting on a manual-reset event does not reset it, so
    // checking leaves the state as it was.
    return WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
}

} // namespace win32
