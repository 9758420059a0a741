// The filter manager's user side: what kernel statuses become.
#include <gtest/gtest.h>

#include "shared/NtStatusMap.h"
#include "nt/ntstatus.h"
#include "win/errors.h"

namespace {

// Every row is checked against both mappings, so a status whose Win32 code is right but whose
// HRESULT is wrong still fails.
TEST(NtStatusMap, StatusesBecomeTheirWin32CodesAndHresults) {
    struct Case {
        NTSTATUS status;
        DWORD win32;
        uint32_t hresult;
    } cases[] = {
        {STATUS_SUCCESS, 0, 0},
        {STATUS_TIMEOUT, ERROR_TIMEOUT, 0}, // a success status: S_OK
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA, 0x800700EA},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, 0x80070057},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED, 0x80070005},
        {STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH, 0x80070018},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE, 0x8007001F},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND, 0x80070002},
        {STATUS_PORT_DISCONNECTED, ERROR_INVALID_HANDLE, 0x80070006},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES, 0x800705AA},
        {STATUS_CONNECTION_COUNT_LIMIT, ERROR_CONNECTION_COUNT_LIMIT, 0x800704D6},
        {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS, 0x800703E6},
        {STATUS_IN_PAGE_ERROR, 999, 0x800703E7},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED, 0x800703E3},
        {NTSTATUS_FROM_WIN32(ERROR_BUFFER_OVERFLOW), ERROR_BUFFER_OVERFLOW, 0x8007006F},
        {STATUS_GUARD_PAGE_VIOLATION, 0x80000001, 0x80000001}, // an exception code stays itself
        {NTSTATUS_VALUE(0xC0001234u), ERROR_MR_MID_NOT_FOUND, 0x8007013D},
    };
    for (const auto& c : cases) {
        // This names the failing row by its status, since all rows share one set of assertions.
        SCOPED_TRACE(static_cast<uint32_t>(c.status));
        EXPECT_EQ(platform::win32FromNtStatus(c.status), c.win32);
        // Rows show failures becoming 0x8007 plus the Win32 code: ERROR_ACCESS_DENIED (5) gives
        // 0x80070005. Success statuses such as STATUS_TIMEOUT still give 0.
        EXPECT_EQ(static_cast<uint32_t>(platform::hresultFromNtStatus(c.status)), c.hresult);
    }
}

} // namespace
