// COM initialised for the current thread (multithreaded model) for the object's lifetime.
#pragma once

#include "windows.h"

namespace win32 {

class ComInitializer {
public:
    // Any success, or RPC_E_CHANGED_MODE (the thread already has another model), is accepted;
    // any other failure throws win32::Win32Error(hr, "Failed to initialize COM for the current
    // thread") without a record.
    ComInitializer();
    // CoUninitialize, only when the initialisation succeeded.
    ~ComInitializer();
    ComInitializer(const ComInitializer&) = delete;
    ComInitializer& operator=(const ComInitializer&) = delete;

    HRESULT result() const { return result_; }

private:
    HRESULT result_;
};

} // namespace win32
