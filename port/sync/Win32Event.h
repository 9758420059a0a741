// An owned, unnamed, manual- or auto-reset event; or a duplicate of an existing event's handle.
#pragma once

#include "port/sync/Lockable.h"

namespace win32 {

class Win32Event : public Waitable {
public:
    // A new unnamed event, not signalled. Failure: win32::Win32Error (no record); nothing stays open.
    explicit Win32Event(bool manualReset);
    // Owns a duplicate of an existing event's handle (desiredAccess 0: the same access, else that
    // access, such as SYNCHRONIZE only). manualReset tells isSet whether it may look at the event
    // (false by default: isSet throws).
    explicit Win32Event(HANDLE existing, bool manualReset = false, DWORD desiredAccess = 0);
    Win32Event(const Win32Event& other);
    Win32Event(Win32Event&& other) noexcept;
    Win32Event& operator=(const Win32Event& other);
    Win32Event& operator=(Win32Event&& other) noexcept;
    ~Win32Event() override;

    HANDLE handle() const override { return handle_; }
    bool manualReset() const { return manualReset_; }

    void set();
    void reset();
    // Whether a manual-reset event is signalled (never blocks). On an auto-reset event:
    // log-then-throw std::runtime_error "isSet called on an event that isn't manually reset".
    bool isSet() const;

private:
    bool manualReset_ = false;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

} // namespace win32
