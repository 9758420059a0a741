#include "port/sync/Handle.h"

#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"

void win32HandleClose(HANDLE& handle) {
    if (handle == nullptr) return;
    if (handle != INVALID_HANDLE_VALUE && handle != GetCurrentProcess() && handle != GetCurrentThread())
        CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

namespace win32 {

HANDLE duplicateHandle(HANDLE handle, DWORD desiredAccess) {
    HANDLE out = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &out, desiredAccess, FALSE,
                         desiredAccess == 0 ? DUPLICATE_SAME_ACCESS : 0))
        THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    return out;
}

} // namespace win32
