// Owned Windows handles: the one closing rule and duplication.
#pragma once

#include "windows.h"

// The closing rule of every owner of a handle: nothing happens for -1 or null or the pseudo
// handles of the current process and thread (GetCurrentProcess(), GetCurrentThread()); any other
// handle is closed. Afterwards the handle is -1, except that a null handle stays null.
void win32HandleClose(HANDLE& handle);

namespace win32 {

using ::win32HandleClose;

// DuplicateHandle within the current process, not inheritable; access 0 keeps the source's
// access. Failure: log-then-throw win32::Win32Error with the last error.
HANDLE duplicateHandle(HANDLE handle, DWORD desiredAccess = 0);

} // namespace win32
