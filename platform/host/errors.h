// Errors of this platform: errno values as Win32 codes and the texts of the message table
// (FormatMessageW answers from the same table).
#pragma once

#include <string>

#include "win/basetypes.h"

namespace platform {

// What an errno value becomes as a Win32 error code. Calls that must tell "file" from "path" or
// "exists" codes pass the variant they need.
enum class ErrnoUse {
    General,    // EEXIST -> ERROR_ALREADY_EXISTS
    CreateFile, // EEXIST -> ERROR_FILE_EXISTS
    Registry    // the registry store's folders: ENOTDIR, ELOOP (no key folder where one should be) -> ERROR_REGISTRY_CORRUPT
};
DWORD win32FromErrno(int err, ErrnoUse use = ErrnoUse::General);

// ENOENT on a path: ERROR_FILE_NOT_FOUND when the parent folder exists, ERROR_PATH_NOT_FOUND otherwise.
DWORD win32FromErrnoForPath(int err, const std::string& linuxPath, ErrnoUse use = ErrnoUse::General);

// Sets the thread's last error from errno (or the given value) and returns it.
DWORD setLastErrorFromErrno(int err, ErrnoUse use = ErrnoUse::General);

// The system message for a Win32 code, an HRESULT of facility 7 (unwrapped), or an NTSTATUS the
// table knows; "unknown error" when there is none. No trailing line break.
std::string systemMessage(DWORD code);
// The WMI (WBEM_E_*) message for an HRESULT, empty when the code is not one.
std::string wmiMessage(HRESULT hr);

} // namespace platform
