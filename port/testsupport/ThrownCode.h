// Test equipment: the code of the win32::Win32Error a call throws.
#pragma once

#include "port/errors/Win32Error.h"

namespace testsupport {

// The code of the win32::Win32Error that f throws; 0 when it returns normally.
template <typename F>
DWORD thrownCode(F&& f) {
    try {
        f();
    } catch (const win32::Win32Error& e) {
        return static_cast<DWORD>(e.code().value());
    }
    return 0;
}

} // namespace testsupport
