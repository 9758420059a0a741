// What a kernel status becomes in user mode: the Win32 code of a failed call and the HRESULT of
// the filter manager's user-side calls.
#pragma once

#include "win/basetypes.h"

namespace platform {

// The Win32 error code of an NTSTATUS, as the system converts a completed request's status:
// known statuses map to their Win32 code, statuses carrying a Win32 code (facility 7) give that
// code back, exception codes stay themselves, anything else is ERROR_MR_MID_NOT_FOUND.
DWORD win32FromNtStatus(NTSTATUS status);
// S_OK for every success status; otherwise HRESULT_FROM_WIN32 of the status's Win32 code.
HRESULT hresultFromNtStatus(NTSTATUS status);

} // namespace platform
